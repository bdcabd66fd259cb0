#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "events.hpp"

namespace zqk {

// A front end that takes the simulator's events: standard output, the transcript, the window.
class EventConsumer {
  public:
    virtual ~EventConsumer() = default;
    // Takes a batch, waiting on its reader as long as that takes; batch after batch in order.
    // dropped counts the events lost just before this batch because the consumer fell too far
    // behind. Called on the process's event writer when the consumer never waits (MayWait),
    // otherwise on a thread of its reader's while that reader holds it up.
    virtual void Consume(const EventBatch& batch, std::size_t dropped) = 0;
    // Takes the batch there and then if that needs no wait on anything, and says whether it did:
    // on the poster's thread when the consumer has nothing queued, so that a consumer that keeps
    // up costs no thread a wake-up, and on the event writer for what it has queued.
    virtual bool ConsumeNow(std::span<const Event> /*batch*/) { return false; }
    // Whether Consume may wait on a reader (a pipe, a FIFO, a terminal); false for one that only
    // keeps or hands on what it takes.
    virtual bool MayWait() const { return true; }
    // What Consume waits on: consumers of one reader (every instrument's on standard output)
    // share the one thread that waits for it.
    virtual const void* Reader() const { return this; }
    // Cuts short a Consume that waits on a reader, now and from then on. Called from another
    // thread when the hub stops and the consumer has not caught up in time.
    virtual void Abandon() {}
};

// The one sink the simulator posts to. Each consumer sits behind a queue of its own, bounded:
// past the bound its events are counted as dropped instead of kept. The queues of every hub
// of the process are taken by one event writer thread, and a consumer that has to wait for
// its reader is given a thread for as long as it does, so that one that stops consuming holds
// up neither the line nor the other consumers, of this hub or of any other.
class EventHub final : public EventSink {
  public:
    struct Limits {
        // Unconsumed events a consumer may have, by their approximate size in memory.
        std::size_t backlogBytes = std::size_t{64} << 20;
        // How long Stop waits for a consumer to take what is left before abandoning it.
        std::chrono::milliseconds drain{1000};
    };

    // Throws std::system_error when the system gives no thread for the event writer.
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
    // Nothing posted later is delivered. Not from a consumer's Consume.
    void Stop();

    // The name of the event writer's thread, where the system has names.
    static constexpr const char* kWriterName = "zqk-events";

  private:
    class Queue;
    class Writer;
    // The system's part (event_hub_posix.cpp).
    static void NameWriter(std::thread& thread);
    Limits limits_;
    // Before the queues: it serves them until they have gone.
    std::shared_ptr<Writer> writer_;
    std::vector<std::unique_ptr<Queue>> queues_;
    // Posts from several threads reach every queue in one order, with times in that order.
    std::mutex postMu_;
    std::chrono::steady_clock::time_point lastAt_{};
};

}  // namespace zqk
