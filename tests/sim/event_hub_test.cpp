// The hub between the simulator and its front ends: order, and consumers that stop consuming.
#include "event_hub.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqk {
namespace {

using namespace std::chrono_literals;

EventBatch Lines(std::initializer_list<std::string> lines) {
    EventBatch batch;
    for (const auto& line : lines) batch.push_back({{}, event::Received{line}});
    return batch;
}

// Keeps what it takes; while held, it blocks inside Consume as a writer to a stalled reader does,
// until abandoned or let go.
class Consumer : public EventConsumer {
  public:
    void Consume(const EventBatch& batch, std::size_t dropped) override {
        std::unique_lock lock(mu_);
        if (dropped > 0) taken_.push_back("dropped " + std::to_string(dropped));
        for (const Event& e : batch) taken_.push_back(std::get<event::Received>(e.body).line);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_ || abandoned_; });
    }
    void Abandon() override {
        std::lock_guard lock(mu_);
        abandoned_ = true;
        changed_.notify_all();
    }
    void Hold(bool held) {
        std::lock_guard lock(mu_);
        held_ = held;
        changed_.notify_all();
    }
    bool WaitForTaken(std::size_t n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 10s, [&] { return taken_.size() >= n; });
    }
    std::vector<std::string> Taken() {
        std::lock_guard lock(mu_);
        return taken_;
    }
    bool Abandoned() {
        std::lock_guard lock(mu_);
        return abandoned_;
    }

  protected:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> taken_;
    bool held_ = false;
    bool abandoned_ = false;
};

// Also takes batches on the poster's thread while it may; marks those "now".
class ConsumerNow final : public Consumer {
  public:
    bool ConsumeNow(std::span<const Event> batch) override {
        std::lock_guard lock(mu_);
        if (!takesNow_) return false;
        for (const Event& e : batch) {
            taken_.push_back("now " + std::get<event::Received>(e.body).line);
        }
        changed_.notify_all();
        return true;
    }
    void TakesNow(bool now) {
        std::lock_guard lock(mu_);
        takesNow_ = now;
    }

  private:
    bool takesNow_ = true;
};

TEST(EventHub, AConsumerThatKeepsUpTakesBatchesOnThePostersThreadNeverAheadOfItsQueue) {
    ConsumerNow consumer;
    EventHub hub;
    hub.Add(consumer);
    hub.Post(Lines({"1"}));
    EXPECT_EQ(consumer.Taken(), std::vector<std::string>{"now 1"}) << "taken before Post returned";

    // Refused: the thread takes it, and holds on to it.
    consumer.TakesNow(false);
    consumer.Hold(true);
    hub.Post(Lines({"2"}));
    ASSERT_TRUE(consumer.WaitForTaken(2));
    consumer.TakesNow(true);
    // The thread is still busy with "2", then has "3" queued: neither may be overtaken.
    hub.Post(Lines({"3"}));
    hub.Post(Lines({"4"}));
    consumer.Hold(false);
    ASSERT_TRUE(consumer.WaitForTaken(4));
    EXPECT_EQ(consumer.Taken(), (std::vector<std::string>{"now 1", "2", "3", "4"}));
    // Once its thread has caught up, back on the poster's thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (consumer.Taken().back() != "now 5" && std::chrono::steady_clock::now() < deadline) {
        hub.Post(Lines({"5"}));
        std::this_thread::yield();
    }
    EXPECT_EQ(consumer.Taken().back(), "now 5");
}

TEST(EventHub, AConsumerThatCannotTakeABatchAtOnceGetsItAsPostedThoughThePosterReusesIt) {
    ConsumerNow consumer;
    consumer.TakesNow(false);
    consumer.Hold(true);
    EventHub hub;
    hub.Add(consumer);
    // As the simulator does: one batch, filled again after each post.
    EventBatch batch = Lines({"1"});
    hub.Post(batch);
    ASSERT_TRUE(consumer.WaitForTaken(1));
    batch = Lines({"2", "3"});
    hub.Post(batch);
    std::get<event::Received>(batch[0].body).line = "overwritten";
    batch.clear();
    consumer.Hold(false);
    ASSERT_TRUE(consumer.WaitForTaken(3));
    EXPECT_EQ(consumer.Taken(), (std::vector<std::string>{"1", "2", "3"}));
}

// Keeps the times of what it takes.
class Times final : public EventConsumer {
  public:
    void Consume(const EventBatch& batch, std::size_t) override {
        std::lock_guard lock(mu_);
        for (const Event& e : batch) at_.push_back(e.at);
    }
    std::vector<std::chrono::steady_clock::time_point> At() {
        std::lock_guard lock(mu_);
        return at_;
    }

  private:
    std::mutex mu_;
    std::vector<std::chrono::steady_clock::time_point> at_;
};

TEST(EventHub, TimesNeverGoBackEvenWhenAThreadPostsWhatItNotedEarlier) {
    const auto t0 = std::chrono::steady_clock::now();
    Times times;
    {
        EventHub hub;
        hub.Add(times);
        // One thread noted an event at t0 + 5 and posted it; another noted one at t0 + 1 and
        // posted it after.
        hub.Post({{t0 + 5ms, event::Received{"later"}}});
        hub.Post({{t0 + 1ms, event::Received{"earlier"}}, {t0 + 7ms, event::Received{"next"}}});
    }
    EXPECT_EQ(times.At(), (std::vector{t0 + 5ms, t0 + 5ms, t0 + 7ms}));
}

TEST(EventHub, EveryConsumerTakesEveryBatchInOrder) {
    Consumer a, b;
    {
        EventHub hub;
        hub.Add(a);
        hub.Add(b);
        hub.Post(Lines({"1", "2"}));
        hub.Post(Lines({"3"}));
    }
    const std::vector<std::string> all = {"1", "2", "3"};
    EXPECT_EQ(a.Taken(), all);
    EXPECT_EQ(b.Taken(), all);
}

TEST(EventHub, AStalledConsumerHoldsUpNeitherPostNorTheOthersAndLosesOnlyWhatIsPastItsBound) {
    Consumer stalled, reading;
    // Room for two lines: the one being consumed and one waiting.
    const std::size_t twoLines = 2 * (sizeof(Event) + 1);
    auto hub = std::make_unique<EventHub>(EventHub::Limits{twoLines, 100ms});
    hub->Add(stalled);
    hub->Add(reading);
    stalled.Hold(true);
    hub->Post(Lines({"a"}));
    ASSERT_TRUE(stalled.WaitForTaken(1));  // now blocked inside Consume
    auto posting = std::async(std::launch::async, [&] {
        std::size_t posted = 1;
        for (const char* line : {"b", "c", "d"}) {
            hub->Post(Lines({line}));
            if (!reading.WaitForTaken(++posted)) return false;
        }
        return true;
    });
    ASSERT_EQ(posting.wait_for(10s), std::future_status::ready) << "Post waited for a consumer";
    ASSERT_TRUE(posting.get()) << "the reading consumer was held up";
    EXPECT_EQ(reading.Taken(), (std::vector<std::string>{"a", "b", "c", "d"}));

    stalled.Hold(false);
    // Once it has caught up, it is told of the loss at once, though nothing more is posted: a
    // front end that missed the last changes can make up for them.
    ASSERT_TRUE(stalled.WaitForTaken(3));
    EXPECT_EQ(stalled.Taken(), (std::vector<std::string>{"a", "b", "dropped 2"}))
        << "what did not fit is counted, in its place";
    hub->Post(Lines({"e"}));
    hub.reset();
    EXPECT_EQ(stalled.Taken(), (std::vector<std::string>{"a", "b", "dropped 2", "e"}));
}

TEST(EventHub, StopAbandonsAConsumerThatDoesNotCatchUp) {
    Consumer stalled;
    EventHub hub(EventHub::Limits{1 << 20, 50ms});
    hub.Add(stalled);
    stalled.Hold(true);
    hub.Post(Lines({"a"}));
    ASSERT_TRUE(stalled.WaitForTaken(1));
    auto stopping = std::async(std::launch::async, [&] { hub.Stop(); });
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(stalled.Abandoned());
}

}  // namespace
}  // namespace zqk
