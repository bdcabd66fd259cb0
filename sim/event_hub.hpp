#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "events.hpp"

namespace zqk {

// A front end that takes the simulator's events: standard output, the transcript, the window.
class EventConsumer {
  public:
    virtual ~EventConsumer() = default;
    // Called on the consumer's own thread, batch after batch in order. dropped counts the events
    // lost just before this batch because the consumer fell too far behind.
    virtual void Consume(const EventBatch& batch, std::size_t dropped) = 0;
    // Called instead on the poster's thread when the consumer has nothing left to take: takes
    // the batch there and then if that needs no wait on anything, and says whether it did. So a
    // consumer that keeps up costs no thread a wake-up.
    virtual bool ConsumeNow(std::span<const Event> /*batch*/) { return false; }
    // Cuts short a Consume that waits on a reader, now and from then on. Called from another
    // thread when the hub stops and the consumer has not caught up in time.
    virtual void Abandon() {}
};

// The one sink the simulator posts to. Each consumer sits behind a queue of its own with a
// thread of its own, so one that stops consuming holds up neither the line nor the others:
// past a bound its events are counted as dropped instead of kept.
class EventHub final : public EventSink {
  public:
    struct Limits {
        // Unconsumed events a consumer may have, by their approximate size in memory.
        std::size_t backlogBytes = std::size_t{64} << 20;
        // How long Stop waits for a consumer to take what is left before abandoning it.
        std::chrono::milliseconds drain{1000};
    };

    explicit EventHub(Limits limits);
    EventHub();
    ~EventHub() override;
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Adds a consumer; it must outlive the hub's Stop. Done before the first Post.
    void Add(EventConsumer& consumer);
    [[gnu::hot]] void Post(std::span<Event> batch) override;
    // A batch that the caller does not keep.
    void Post(EventBatch&& batch) { Post(std::span<Event>(batch)); }
    // Lets each consumer take what is queued, for at most the drain limit, then abandons it.
    // Nothing posted later is delivered.
    void Stop();

  private:
    class Queue;
    Limits limits_;
    std::vector<std::unique_ptr<Queue>> queues_;
    // Posts from several threads reach every queue in one order, with times in that order.
    std::mutex postMu_;
    std::chrono::steady_clock::time_point lastAt_{};
};

}  // namespace zqk
