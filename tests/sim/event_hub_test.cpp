// The hub between the simulator and its front ends: order, and consumers that stop consuming.
#include "event_hub.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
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
// until abandoned or let go. One that says it never waits is taken on the event writer, and is
// never held.
class Consumer : public EventConsumer {
  public:
    explicit Consumer(bool waits = true) : waits_(waits) {}
    bool MayWait() const override { return waits_; }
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
    const bool waits_;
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

// The three ways a consumer is taken: given a thread while it waits on its reader, on the event
// writer as it never waits, and on the poster's thread whenever it can take a batch at once.
enum class Kind { Waits, NeverWaits, AtOnce };

const char* Name(Kind kind) {
    switch (kind) {
        case Kind::Waits:
            return "Waits";
        case Kind::NeverWaits:
            return "NeverWaits";
        case Kind::AtOnce:
            return "AtOnce";
    }
    return "?";
}
void PrintTo(Kind kind, std::ostream* os) {
    *os << Name(kind);
}

std::unique_ptr<Consumer> Make(Kind kind) {
    if (kind == Kind::AtOnce) return std::make_unique<ConsumerNow>();
    return std::make_unique<Consumer>(kind == Kind::Waits);
}

// What a consumer took, without the mark of those taken at once.
std::vector<std::string> Lines(Consumer& consumer) {
    std::vector<std::string> lines;
    for (std::string line : consumer.Taken()) {
        if (line.starts_with("now ")) line.erase(0, 4);
        lines.push_back(line);
    }
    return lines;
}

TEST(EventHub, EveryConsumerOfManyHubsTakesItsBatchesInOrderWhicheverThreadTakesThem) {
    constexpr int kHubs = 40;
    constexpr int kBatches = 200;
    std::vector<std::unique_ptr<EventHub>> hubs;
    std::vector<std::vector<std::unique_ptr<Consumer>>> consumers(kHubs);
    for (int h = 0; h < kHubs; ++h) {
        hubs.push_back(std::make_unique<EventHub>());
        for (Kind kind : {Kind::Waits, Kind::NeverWaits, Kind::AtOnce}) {
            consumers[h].push_back(Make(kind));
            hubs[h]->Add(*consumers[h].back());
        }
    }
    // A poster for each hub, as each instrument has; the consumer that takes batches at once
    // refuses some, so that its batches go both ways.
    std::vector<std::thread> posters;
    for (int h = 0; h < kHubs; ++h) {
        posters.emplace_back([&, h] {
            auto& now = static_cast<ConsumerNow&>(*consumers[h][2]);
            for (int i = 0; i < kBatches; ++i) {
                now.TakesNow(i % 3 != 0);
                const std::string line = std::to_string(h) + ":" + std::to_string(i);
                hubs[h]->Post(i % 2 ? Lines({line + "a", line + "b"}) : Lines({line}));
            }
        });
    }
    for (std::thread& poster : posters) poster.join();
    hubs.clear();
    for (int h = 0; h < kHubs; ++h) {
        std::vector<std::string> expected;
        for (int i = 0; i < kBatches; ++i) {
            const std::string line = std::to_string(h) + ":" + std::to_string(i);
            if (i % 2) {
                expected.push_back(line + "a");
                expected.push_back(line + "b");
            } else {
                expected.push_back(line);
            }
        }
        for (std::size_t c = 0; c < consumers[h].size(); ++c) {
            EXPECT_EQ(Lines(*consumers[h][c]), expected) << "hub " << h << ", consumer " << c;
        }
    }
}

// What a consumer that fell behind took: every line posted, in order, either taken or counted
// in a "dropped N" just where it is missing.
void ExpectEveryLineTakenOrCountedInPlace(const std::vector<std::string>& taken, int posted) {
    int next = 0;
    bool dropped = false;
    for (const std::string& entry : taken) {
        if (entry.starts_with("dropped ")) {
            next += std::stoi(entry.substr(8));
            dropped = true;
        } else {
            EXPECT_EQ(entry, std::to_string(next)) << "after " << next << " lines";
            ++next;
        }
    }
    EXPECT_EQ(next, posted) << "lines neither taken nor counted";
    EXPECT_TRUE(dropped) << "the bound was never reached";
}

class EventHubDrops : public ::testing::TestWithParam<Kind> {};

TEST_P(EventHubDrops, AConsumerThatFallsBehindLosesNothingThatIsNotCounted) {
    constexpr int kPosted = 100;
    const std::unique_ptr<Consumer> held = Make(GetParam());
    if (GetParam() == Kind::AtOnce) static_cast<ConsumerNow&>(*held).TakesNow(false);
    {
        EventHub hub(EventHub::Limits{10 * (sizeof(Event) + 2), 10s});
        hub.Add(*held);
        held->Hold(true);
        hub.Post(Lines({"0"}));
        ASSERT_TRUE(held->WaitForTaken(1));
        for (int i = 1; i < kPosted; ++i) hub.Post(Lines({std::to_string(i)}));
        held->Hold(false);
    }
    ExpectEveryLineTakenOrCountedInPlace(held->Taken(), kPosted);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventHubDrops, ::testing::Values(Kind::Waits, Kind::AtOnce),
                         [](const auto& param) { return std::string(Name(param.param)); });

struct Bystander {
    const char* name;
    Kind kind;
    bool sameHub;
};

void PrintTo(const Bystander& bystander, std::ostream* os) {
    *os << bystander.name;
}

class EventHubBystanders : public ::testing::TestWithParam<Bystander> {};

TEST_P(EventHubBystanders, AConsumerBlockedOnItsReaderHoldsUpNoOther) {
    const Bystander& b = GetParam();
    Consumer stalled;
    const std::unique_ptr<Consumer> other = Make(b.kind);
    EventHub mine, theirs;
    mine.Add(stalled);
    EventHub& its = b.sameHub ? mine : theirs;
    its.Add(*other);
    stalled.Hold(true);
    mine.Post(Lines({"a"}));
    ASSERT_TRUE(stalled.WaitForTaken(1));  // now blocked inside Consume
    // However the other is taken: at once, on the writer, or on a thread of its own.
    if (b.kind == Kind::AtOnce) static_cast<ConsumerNow&>(*other).TakesNow(false);
    its.Post(Lines({"b"}));
    its.Post(Lines({"c"}));
    ASSERT_TRUE(other->WaitForTaken(b.sameHub ? 3 : 2)) << "held up by the stalled consumer";
    EXPECT_EQ(Lines(*other), b.sameHub ? (std::vector<std::string>{"a", "b", "c"})
                                       : (std::vector<std::string>{"b", "c"}));
    stalled.Hold(false);
    ASSERT_TRUE(stalled.WaitForTaken(b.sameHub ? 3 : 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventHubBystanders,
                         ::testing::Values(Bystander{"SameHubWaits", Kind::Waits, true},
                                           Bystander{"SameHubNeverWaits", Kind::NeverWaits, true},
                                           Bystander{"SameHubAtOnce", Kind::AtOnce, true},
                                           Bystander{"OtherHubWaits", Kind::Waits, false},
                                           Bystander{"OtherHubNeverWaits", Kind::NeverWaits, false},
                                           Bystander{"OtherHubAtOnce", Kind::AtOnce, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// Waits on one reader with others: the one thread that waits for that reader takes them all.
class SharedReader final : public Consumer {
  public:
    explicit SharedReader(const void* reader) : reader_(reader) {}
    const void* Reader() const override { return reader_; }

  private:
    const void* reader_;
};

TEST(EventHub, ConsumersOfOneReaderEachTakeAllTheirsInOrderOnceItReadsAgain) {
    const int reader = 0;
    SharedReader first(&reader), second(&reader);
    {
        EventHub one, two;
        one.Add(first);
        two.Add(second);
        first.Hold(true);
        one.Post(Lines({"1"}));
        ASSERT_TRUE(first.WaitForTaken(1));
        // The reader holds both up: what the second gets waits its turn behind the first.
        for (const char* line : {"2", "3"}) {
            one.Post(Lines({line}));
            two.Post(Lines({line}));
        }
        first.Hold(false);
        ASSERT_TRUE(second.WaitForTaken(2));
    }
    EXPECT_EQ(first.Taken(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(second.Taken(), (std::vector<std::string>{"2", "3"}));
}

TEST(EventHub, StopWaitsForABlockedConsumerThatCatchesUpWhileOtherHubsGoOn) {
    Consumer stalled, reading, elsewhere;
    EventHub other;
    other.Add(elsewhere);
    auto hub = std::make_unique<EventHub>(EventHub::Limits{1 << 20, 600s});
    hub->Add(stalled);
    hub->Add(reading);
    stalled.Hold(true);
    hub->Post(Lines({"a"}));
    hub->Post(Lines({"b"}));
    ASSERT_TRUE(stalled.WaitForTaken(1));
    auto stopping = std::async(std::launch::async, [&] { hub->Stop(); });
    // Far within the drain limit: the stop is still waiting for the stalled consumer.
    other.Post(Lines({"x"}));
    ASSERT_TRUE(elsewhere.WaitForTaken(1)) << "another hub's consumer waited for the stop";
    ASSERT_TRUE(reading.WaitForTaken(2));
    stalled.Hold(false);
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stalled.Taken(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(stalled.Abandoned()) << "it caught up within the drain limit";
}

TEST(EventHub, StopAbandonsABlockedConsumerAndItsQueueStillEndsInOrder) {
    Consumer stalled, reading;
    EventHub hub(EventHub::Limits{1 << 20, 50ms});
    hub.Add(stalled);
    hub.Add(reading);
    stalled.Hold(true);
    for (const char* line : {"a", "b", "c"}) hub.Post(Lines({line}));
    ASSERT_TRUE(stalled.WaitForTaken(1));
    hub.Stop();
    hub.Post(Lines({"late"}));
    EXPECT_TRUE(stalled.Abandoned());
    // Abandoned, it takes the rest without waiting: nothing it was given goes missing.
    EXPECT_EQ(stalled.Taken(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(reading.Taken(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace zqk
