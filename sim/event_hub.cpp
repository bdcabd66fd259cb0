#include "event_hub.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace zqk {

namespace {

std::size_t Bytes(const dev& d) {
    std::size_t bytes = 0;
    for (const FieldInfo& field : Fields()) bytes += field.text(d).size();
    return bytes;
}

// What an event holds in memory, roughly: enough to bound a backlog.
std::size_t Bytes(const Event& event) {
    return sizeof(Event) +
           std::visit(Overloaded{
                          [](const event::Changed& e) { return e.field.size() + e.value.size(); },
                          [](const event::Refreshed& e) { return Bytes(e.instrument); },
                          [](const event::Ticked& e) { return Bytes(e.instrument); },
                          [](const event::Closed&) { return std::size_t{0}; },
                          [](const event::Powered&) { return std::size_t{0}; },
                          [](const event::Host&) { return std::size_t{0}; },
                          [](const auto& e) {
                              if constexpr (requires { e.line; })
                                  return e.line.size();
                              else if constexpr (requires { e.message; })
                                  return e.message.size();
                              else if constexpr (requires { e.command; })
                                  return e.command.size();
                              else
                                  return e.port.size();
                          },
                      },
                      event.body);
}

// A batch as posted, and its copy for the consumers that cannot take it at once, made for the
// first of them only.
struct KeptBatch {
    std::span<const Event> batch;
    std::shared_ptr<const EventBatch> copy;
    std::size_t bytes = 0;

    void Keep() {
        if (copy) return;
        copy = std::make_shared<const EventBatch>(batch.begin(), batch.end());
        for (const Event& event : batch) bytes += Bytes(event);
    }
};

}  // namespace

class EventHub::Queue {
  public:
    Queue(EventConsumer& consumer, std::size_t maxBytes)
        : consumer_(consumer), maxBytes_(maxBytes), thread_(&Queue::Run, this) {}

    [[gnu::hot]] void Push(KeptBatch& posted) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            if (pending_.empty() && !consuming_ && dropped_ == 0 &&
                consumer_.ConsumeNow(posted.batch)) {
                return;
            }
            posted.Keep();
            if (backlog_ + posted.bytes > maxBytes_) {
                // Told when the consumer catches up, even if nothing more is posted.
                dropped_ += posted.batch.size();
            } else {
                backlog_ += posted.bytes;
                pending_.push_back({posted.copy, posted.bytes, std::exchange(dropped_, 0)});
            }
        }
        wake_.notify_one();
    }

    void BeginStop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_one();
    }

    void FinishStop(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        const bool drained = done_.wait_until(lock, deadline, [&] { return finished_; });
        lock.unlock();
        if (!drained) consumer_.Abandon();
        thread_.join();
    }

  private:
    struct Pending {
        std::shared_ptr<const EventBatch> batch;
        std::size_t bytes;
        std::size_t droppedBefore;
    };

    void Run() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !pending_.empty() || dropped_ > 0; });
            if (pending_.empty() && dropped_ > 0) {
                // The consumer has caught up: it learns of the loss now, so that it can make up
                // for what it missed, and not only with whatever is posted next.
                const std::size_t dropped = std::exchange(dropped_, 0);
                consuming_ = true;
                lock.unlock();
                consumer_.Consume({}, dropped);
                lock.lock();
                consuming_ = false;
                continue;
            }
            if (pending_.empty()) break;
            std::deque<Pending> taken;
            taken.swap(pending_);
            consuming_ = true;
            lock.unlock();
            for (const Pending& p : taken) {
                consumer_.Consume(*p.batch, p.droppedBefore);
                // Each batch leaves the backlog as soon as it is taken, so the bound counts
                // only what is still waiting and the batch in hand.
                lock.lock();
                backlog_ -= p.bytes;
                lock.unlock();
            }
            lock.lock();
            consuming_ = false;
        }
        finished_ = true;
        done_.notify_all();
    }

    EventConsumer& consumer_;
    const std::size_t maxBytes_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Pending> pending_;
    std::size_t backlog_ = 0;
    std::size_t dropped_ = 0;
    // The thread is taking batches outside the lock: a new one must wait its turn.
    bool consuming_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    // Last: it starts once the rest is ready.
    std::thread thread_;
};

EventHub::EventHub(Limits limits) : limits_(limits) {}
EventHub::EventHub() : EventHub(Limits{}) {}

EventHub::~EventHub() {
    Stop();
}

void EventHub::Add(EventConsumer& consumer) {
    queues_.push_back(std::make_unique<Queue>(consumer, limits_.backlogBytes));
}

void EventHub::Post(std::span<Event> batch) {
    if (batch.empty()) return;
    std::lock_guard lock(postMu_);
    // Threads stamp their events when they note them and may post them in another order:
    // consumers see times that never go back, an event's being at the latest when it is posted.
    for (Event& event : batch) event.at = lastAt_ = std::max(event.at, lastAt_);
    // A consumer that keeps up takes the batch as it is, and nothing is copied.
    KeptBatch posted{batch, nullptr, 0};
    for (auto& queue : queues_) queue->Push(posted);
}

void EventHub::Stop() {
    // One drain limit for all, not one each.
    for (auto& queue : queues_) queue->BeginStop();
    const auto deadline = std::chrono::steady_clock::now() + limits_.drain;
    for (auto& queue : queues_) queue->FinishStop(deadline);
    queues_.clear();
}

}  // namespace zqk
