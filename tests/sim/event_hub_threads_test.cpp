// The threads that take the events of a process: as many for one hub as for a hundred, and one
// more only while a consumer waits on its reader.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_hub.hpp"
#include "proc_stat.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;

int Threads() {
    int threads = 0;
    for (const auto& [name, count] : test::ThreadNames(::getpid())) threads += count;
    return threads;
}

// Counts what it takes; while held, it blocks inside Consume as a writer to a stalled reader
// does. Either it takes batches at once when it can, or, never waiting, on the event writer.
class Counting final : public EventConsumer {
  public:
    enum class Kind { AtOnce, NeverWaits, Waits };
    explicit Counting(Kind kind) : kind_(kind) {}

    void Consume(const EventBatch& batch, std::size_t) override {
        std::unique_lock lock(mu_);
        taken_ += batch.size();
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
    }
    bool ConsumeNow(std::span<const Event> batch) override {
        if (kind_ != Kind::AtOnce) return false;
        std::lock_guard lock(mu_);
        taken_ += batch.size();
        changed_.notify_all();
        return true;
    }
    bool MayWait() const override { return kind_ == Kind::Waits; }
    void Hold(bool held) {
        std::lock_guard lock(mu_);
        held_ = held;
        changed_.notify_all();
    }
    bool WaitForTaken(std::size_t n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return taken_ >= n; });
    }

  private:
    const Kind kind_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::size_t taken_ = 0;
    bool held_ = false;
};

// The threads of the process while n hubs, each with a consumer that takes its batches at once
// and one that is taken on the event writer, have taken a batch each.
int ThreadsWithHubs(int n) {
    std::vector<std::unique_ptr<Counting>> consumers;
    std::vector<std::unique_ptr<EventHub>> hubs;
    for (int i = 0; i < n; ++i) {
        hubs.push_back(std::make_unique<EventHub>());
        for (auto kind : {Counting::Kind::AtOnce, Counting::Kind::NeverWaits}) {
            consumers.push_back(std::make_unique<Counting>(kind));
            hubs.back()->Add(*consumers.back());
        }
        hubs.back()->Post(EventBatch{{{}, event::Received{"n"}}});
    }
    for (auto& consumer : consumers) EXPECT_TRUE(consumer->WaitForTaken(1));
    return Threads();
}

TEST(EventHubThreads, AProcessWithAHundredHubsHasAsManyThreadsAsWithOne) {
    const int one = ThreadsWithHubs(1);
    EXPECT_EQ(ThreadsWithHubs(100), one);
}

TEST(EventHubThreads, AConsumerHasAThreadOnlyWhileItWaitsOnItsReader) {
    Counting waiting(Counting::Kind::Waits);
    EventHub hub;
    hub.Add(waiting);
    const int idle = Threads();
    waiting.Hold(true);
    hub.Post(EventBatch{{{}, event::Received{"n"}}});
    ASSERT_TRUE(waiting.WaitForTaken(1));
    EXPECT_EQ(Threads(), idle + 1) << "the one waiting on its reader";
    waiting.Hold(false);
    // Its helper ends on its own once it has caught up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Threads() > idle && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(Threads(), idle);
}

}  // namespace
}  // namespace zqk
