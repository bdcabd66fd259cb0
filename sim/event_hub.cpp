#include "event_hub.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "process_shared.hpp"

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

// One consumer's batches that it has not taken yet, in order. Its turn is with one thread at a
// time: the poster's while nothing is queued, then the event writer's, or a helper's while the
// consumer waits on its reader.
class EventHub::Queue {
  public:
    Queue(EventConsumer& consumer, std::size_t maxBytes, Writer& writer)
        : consumer_(consumer),
          maxBytes_(maxBytes),
          mayWait_(consumer.MayWait()),
          reader_(consumer.Reader()),
          writer_(writer) {}

    const void* Reader() const { return reader_; }

    [[gnu::hot]] void Push(KeptBatch& posted);

    // How a turn at taking the queue ended.
    enum class Turn {
        // Nothing is left: the queue is the poster's again, and may be gone.
        Done,
        // More came meanwhile; it waits for the next turn.
        More,
        // The consumer would have had to wait for its reader.
        Held,
    };
    // Takes what was queued when the turn began, in order. With wait false, stops at the first
    // batch that the consumer could take only by waiting (Held), and that stays first.
    Turn Take(bool wait) {
        std::unique_lock lock(mu_);
        for (std::size_t turn = pending_.size() - head_ + 1; turn > 0; --turn) {
            if (head_ == pending_.size()) {
                if (dropped_ == 0) {
                    pending_.clear();
                    head_ = 0;
                    // The consumer is the poster's from here on.
                    scheduled_.store(false, std::memory_order_release);
                    // Still under the lock: Stop may free the queue once it has it.
                    idle_.notify_all();
                    return Turn::Done;
                }
                // The consumer has caught up: it learns of the loss now, so that it can make up
                // for what it missed, and not only with whatever is posted next.
                const std::size_t dropped = dropped_;
                lock.unlock();
                const bool took = Give({}, dropped, wait);
                lock.lock();
                if (!took) return Turn::Held;
                dropped_ -= dropped;
                continue;
            }
            // A copy: the queue may grow while the consumer takes the batch.
            const Pending next = pending_[head_];
            lock.unlock();
            const bool took = Give(*next.batch, next.droppedBefore, wait);
            lock.lock();
            if (!took) return Turn::Held;
            // It leaves the backlog once taken, so the bound counts only what is still waiting
            // and the batch in hand.
            backlog_ -= next.bytes;
            pending_[head_++] = {};
            if (head_ * 2 > pending_.size()) {
                pending_.erase(pending_.begin(),
                               pending_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        }
        return Turn::More;
    }

    void BeginStop() {
        std::lock_guard lock(mu_);
        stopping_.store(true, std::memory_order_release);
    }

    void FinishStop(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        if (idle_.wait_until(lock, deadline, [&] { return !scheduled_; })) return;
        lock.unlock();
        consumer_.Abandon();
        lock.lock();
        // Abandoned, it takes the rest without waiting.
        idle_.wait(lock, [&] { return !scheduled_; });
    }

  private:
    struct Pending {
        std::shared_ptr<const EventBatch> batch;
        std::size_t bytes = 0;
        std::size_t droppedBefore = 0;
    };

    bool Give(const EventBatch& batch, std::size_t dropped, bool wait) {
        if (wait || !mayWait_) {
            consumer_.Consume(batch, dropped);
            return true;
        }
        return dropped == 0 && consumer_.ConsumeNow(batch);
    }

    EventConsumer& consumer_;
    const std::size_t maxBytes_;
    const bool mayWait_;
    const void* const reader_;
    Writer& writer_;
    std::mutex mu_;
    std::condition_variable idle_;
    // From head_ on: what waits to be taken. A vector, as an empty one takes no memory.
    std::vector<Pending> pending_;
    std::size_t head_ = 0;
    std::size_t backlog_ = 0;
    std::size_t dropped_ = 0;
    // Waiting for its turn with the writer or in it: not the poster's. While it is not, nothing
    // is pending and nothing dropped. Set under mu_ and by the one poster at a time; read by the
    // poster without the lock.
    std::atomic<bool> scheduled_{false};
    std::atomic<bool> stopping_{false};
};

// The process's one thread that takes every hub's queues in turn, and the helpers it starts
// for readers that hold their consumers up: one a reader, each ending when its consumers have
// caught up. Made on first use and ended with the last hub.
class EventHub::Writer {
  public:
    static std::shared_ptr<Writer> Shared() {
        return ProcessShared<Writer>::Get([] { return std::make_shared<Writer>(); });
    }

    Writer() : thread_(&Writer::Run, this) { NameWriter(thread_); }

    ~Writer() {
        std::unique_lock lock(mu_);
        stopping_ = true;
        wake_.notify_one();
        // Every queue is done, so every helper is on its way out.
        helped_.wait(lock, [&] { return helpers_.empty(); });
        lock.unlock();
        thread_.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // queue has batches for its consumer and is no one's yet.
    void Ready(Queue& queue) {
        {
            std::lock_guard lock(mu_);
            ready_.push_back(&queue);
        }
        wake_.notify_one();
    }

  private:
    using Helpers = std::unordered_map<const void*, std::deque<Queue*>>;

    void Run() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            if (ready_.empty()) return;
            Queue* queue = ready_.front();
            ready_.pop_front();
            // Its reader holds up another consumer already: it would hold up this one too.
            if (auto helper = helpers_.find(queue->Reader()); helper != helpers_.end()) {
                helper->second.push_back(queue);
                continue;
            }
            lock.unlock();
            const Queue::Turn turn = queue->Take(false);
            lock.lock();
            // Done: the queue may be gone already.
            if (turn == Queue::Turn::More) ready_.push_back(queue);
            if (turn == Queue::Turn::Held) Help(*queue, lock);
        }
    }

    // Gives queue to the helper of its reader, started now when there is none.
    void Help(Queue& queue, std::unique_lock<std::mutex>& lock) {
        auto [helper, made] = helpers_.try_emplace(queue.Reader());
        helper->second.push_back(&queue);
        if (!made) return;
        try {
            // It begins once the lock is let go, and ends on its own: ~Writer waits for it.
            std::thread(&Writer::Wait, this, queue.Reader()).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this one waits, and the others wait for it.
            helpers_.erase(helper);
            lock.unlock();
            while (queue.Take(true) == Queue::Turn::More) {
            }
            lock.lock();
        }
    }

    // A helper's thread: takes every queue whose consumer waits on reader until none is left.
    void Wait(const void* reader) {
        std::unique_lock lock(mu_);
        std::deque<Queue*>& queues = helpers_.at(reader);
        while (!queues.empty()) {
            Queue* queue = queues.front();
            queues.pop_front();
            lock.unlock();
            const Queue::Turn turn = queue->Take(true);
            lock.lock();
            if (turn == Queue::Turn::More) queues.push_back(queue);
        }
        helpers_.erase(reader);
        // Under the lock: ~Writer may free what it guards once it has it.
        helped_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable helped_;
    std::deque<Queue*> ready_;
    Helpers helpers_;
    bool stopping_ = false;
    // Last: it starts once the rest is ready.
    std::thread thread_;
};

void EventHub::Queue::Push(KeptBatch& posted) {
    // Posts come one at a time (postMu_), and a queue that is not scheduled is no other
    // thread's: a consumer that keeps up takes the batch with no lock of the queue's, as the
    // queue's lock would be one more on the way of every query.
    if (stopping_.load(std::memory_order_acquire)) return;
    if (!scheduled_.load(std::memory_order_acquire) && consumer_.ConsumeNow(posted.batch)) return;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        posted.Keep();
        if (backlog_ + posted.bytes > maxBytes_) {
            // Told when the consumer catches up, even if nothing more is posted.
            dropped_ += posted.batch.size();
        } else {
            backlog_ += posted.bytes;
            pending_.push_back({posted.copy, posted.bytes, std::exchange(dropped_, 0)});
        }
        // The writer may have finished its turn since the look above: it takes a new one.
        if (scheduled_.exchange(true)) return;
    }
    writer_.Ready(*this);
}

EventHub::EventHub(Limits limits) : limits_(limits), writer_(Writer::Shared()) {}
EventHub::EventHub() : EventHub(Limits{}) {}

EventHub::~EventHub() {
    Stop();
}

void EventHub::Add(EventConsumer& consumer) {
    queues_.push_back(std::make_unique<Queue>(consumer, limits_.backlogBytes, *writer_));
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
    std::lock_guard lock(postMu_);
    queues_.clear();
}

}  // namespace zqk
