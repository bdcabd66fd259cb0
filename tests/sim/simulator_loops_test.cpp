// The simulator's own threads, the poll loop and the clock, driven by injected time.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "line_stack.hpp"
#include "scripted_simulator.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;

class LoopsTest : public test::ScriptedSimulator {
  protected:
    ~LoopsTest() override { simulator.Close(); }

    // Serves a new scripted line with the poll loop, the host's bytes already sent; with
    // canWait, the loop may wait for the host to speak.
    test::ScriptedPort* Open(std::string_view host = {}, bool canWait = false) {
        auto scripted = std::make_unique<test::ScriptedPort>();
        port = scripted.get();
        port->Bytes(host);
        port->canWait = canWait;
        simulator.Open(StackLine(std::move(scripted), "COM1", {}, simulator.Faults()));
        return port;
    }
    // Each step on a silent line waits out its misses: one whole line's time-out.
    long long Steps() const {
        return port->waitedMs / (T_zqk_3907::MissesPerLine * T_zqk_3907::ByteTimeoutMs);
    }
    std::ptrdiff_t Count(const std::string& line) {
        auto log = events.Log();
        return std::count(log.begin(), log.end(), line);
    }
};

TEST_F(LoopsTest, PollStepsFollowTheIntervalLikeATimerThatNeverMergesOrDoubles) {
    Open();
    ASSERT_TRUE(time.WaitForWaits(1));
    EXPECT_EQ(Steps(), 1) << "a step runs at once, then waits";
    time.Advance(35ms);
    ASSERT_TRUE(time.WaitForWaits(2));
    EXPECT_EQ(Steps(), 2);
    // Woken late: one step, then the next one interval after it began.
    time.Advance(350ms);
    ASSERT_TRUE(time.WaitForWaits(3));
    EXPECT_EQ(Steps(), 3);
}

TEST_F(LoopsTest, ClockTicksOncePerPeriodOfTimeAndNotWhileSwitchedOff) {
    Open("T 100\nG\n");
    ASSERT_TRUE(events.WaitFor("= Total 100"));
    time.Advance(35ms);  // one line a step
    ASSERT_TRUE(events.WaitFor("= Running true"));
    simulator.SetClockOn(true);
    time.Advance(3s);
    ASSERT_TRUE(events.WaitFor("tick 3")) << "every period is a tick of its own";
    simulator.SetClockOn(false);
    time.Advance(10s);
    simulator.SetClockOn(true);
    time.Advance(1s);
    ASSERT_TRUE(events.WaitFor("tick 4"));
    EXPECT_EQ(simulator.Snapshot().Elapsed, 4) << "a tick was counted while the clock was off";
}

TEST_F(LoopsTest, TestFrameLeavesWhileTheLoopWaitsForTheHost) {
    Open({}, true);
    ASSERT_TRUE(port->WaitForWaitsForInput(1));
    simulator.SendTestFrame();
    // After the next step, due one pause after the first.
    ASSERT_TRUE(time.WaitForWaits(1));
    EXPECT_EQ(port->SentText(), "");
    time.Advance(35ms);
    ASSERT_TRUE(port->WaitForWaitsForInput(2));
    const auto& frame = T_zqk_3907::TestFrame;
    EXPECT_EQ(port->SentText(), std::string(frame.begin(), frame.end()));
}

TEST_F(LoopsTest, StepsOnTimeThroughARunAndWaitsForTheHostAfterIt) {
    Open({}, true);
    ASSERT_TRUE(port->WaitForWaitsForInput(1));
    simulator.SetClockOn(true);
    ASSERT_TRUE(simulator.SetField(*FindField("Total"), "2"));
    ASSERT_TRUE(simulator.SetField(*FindField("Running"), "true"));
    // The run's steps pause between them as the host's would, for each tick to be refreshed.
    ASSERT_TRUE(time.WaitForWaits(1)) << "the run did not wake the loop";
    time.Advance(2s);
    ASSERT_TRUE(events.WaitFor("= Running false"));
    // The loop may still be in a step of the run: time moves on a pause at a time until it
    // waits for the host.
    for (int pauses = 0; !port->WaitForWaitsForInput(2, 10ms); ++pauses) {
        ASSERT_LT(pauses, 1000) << "the loop did not wait for the host after the run";
        time.Advance(35ms);
    }
    EXPECT_EQ(events.Log().back(), "refresh") << "the run's end was not refreshed";
}

// A host silent for a while, then a line with a pause of more than a byte wait in it: whether
// it is read depends on where in its step the line came, as on the instrument, whose steps went
// on all the while. Times count from the first step, which here takes no time.
struct AwaitedCase {
    const char* name;
    int pollMs;      // the pause from the start of one step to the next
    int arriveMs;    // when the line came
    int nextStepMs;  // time moved on after it came, to the next step
    bool kept;
};
void PrintTo(const AwaitedCase& c, std::ostream* os) {
    *os << c.name;
}

class AwaitedHostTest : public testing::TestWithParam<AwaitedCase> {
  protected:
    AwaitedHostTest() {
        auto scripted = std::make_unique<test::ScriptedPort>();
        port = scripted.get();
        port->canWait = true;
        simulator.Open(StackLine(std::move(scripted), "COM1", {}, simulator.Faults()));
    }
    ~AwaitedHostTest() override { simulator.Close(); }

    test::ManualTime time;
    test::RecordedEvents events;
    Simulator simulator{
        events, std::make_unique<test::FixedRandom>(),
        Simulator::Options{.pollInterval = std::chrono::milliseconds(GetParam().pollMs)},
        std::make_unique<test::FixedRandom>(), time};
    test::ScriptedPort* port = nullptr;
};

TEST_P(AwaitedHostTest, TheLineMeetsTheByteWaitsItWouldHaveMet) {
    const AwaitedCase& c = GetParam();
    ASSERT_TRUE(port->WaitForWaitsForInput(1));
    time.Advance(std::chrono::milliseconds(c.arriveMs));
    port->Arrive([](test::ScriptedPort& host) { host.Bytes("n").Timeouts(1).Bytes("\n"); });
    if (c.nextStepMs > 0) {
        ASSERT_TRUE(time.WaitForWaits(1));
        EXPECT_EQ(events.Log(), std::vector<std::string>{"refresh"}) << "read before its step";
        time.Advance(std::chrono::milliseconds(c.nextStepMs));
    }
    if (c.kept) {
        EXPECT_TRUE(events.WaitFor("< n"));
    } else {
        ASSERT_TRUE(port->WaitForWaitsForInput(2));
        for (const auto& e : events.Log()) EXPECT_NE(e, "< n");
    }
}

// A step is four byte waits of 200 ms.
INSTANTIATE_TEST_SUITE_P(
    Rows, AwaitedHostTest,
    testing::Values(AwaitedCase{"EarlyInAStep", 0, 100, 0, true},
                    AwaitedCase{"InTheLastWaitOfAStep", 0, 650, 0, false},
                    AwaitedCase{"EarlyInALaterStep", 0, 4150, 0, true},
                    AwaitedCase{"InTheLastWaitOfALaterStep", 0, 4650, 0, false},
                    AwaitedCase{"BeforeTheNextStepIsDue", 1000, 500, 500, true},
                    AwaitedCase{"InTheLastWaitBeforeAPause", 1000, 1650, 0, false},
                    AwaitedCase{"InThePauseWaitsForTheNextStep", 1000, 1900, 100, true}),
    [](const testing::TestParamInfo<AwaitedCase>& row) { return std::string(row.param.name); });

// A line whose reads wait on the test's time, as a real port's wait on real time, until the host
// sends, Wake cuts the wait short or the wait's time is up.
class WaitingPort final : public BasicSerialPort {
  public:
    explicit WaitingPort(test::ManualTime& time) : time_(time) {}

    Chunk Read(int timeoutMs) override {
        std::unique_lock lock(mu_);
        if (held_.empty() && !cancelled_ && !woken_) {
            ++reads_;
            changed_.notify_all();
            time_.WaitUntil(lock, changed_, time_.Now() + std::chrono::milliseconds(timeoutMs),
                            [&] { return !held_.empty() || cancelled_ || woken_; });
        }
        if (cancelled_) return {Chunk::Status::Gone, {}};
        if (held_.empty() && std::exchange(woken_, false)) return {Chunk::Status::Woken, {}};
        if (held_.empty()) return {};
        chunk_.assign(held_.begin(), held_.end());
        return {Chunk::Status::Bytes, chunk_};
    }
    void Consume(std::size_t n) override {
        std::lock_guard lock(mu_);
        held_.erase(0, n);
    }
    bool HasBufferedBytes() const override {
        std::lock_guard lock(mu_);
        return !held_.empty();
    }
    void SendBytes(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(mu_);
        sent_.append(bytes.begin(), bytes.end());
    }
    void Cancel() override {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        changed_.notify_all();
    }
    void Wake() override {
        std::lock_guard lock(mu_);
        woken_ = true;
        changed_.notify_all();
    }
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "waiting"; }

    void Send(std::string_view bytes) {
        std::lock_guard lock(mu_);
        held_.append(bytes);
        changed_.notify_all();
    }
    // Waits (at most a generous limit) until n reads have begun to wait in all.
    bool WaitForReads(int n) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= n; });
    }
    std::string Sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

  private:
    test::ManualTime& time_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string held_;
    std::vector<std::uint8_t> chunk_;
    std::string sent_;
    int reads_ = 0;
    bool cancelled_ = false;
    bool woken_ = false;
};

// An engine whose clock beats at 1 s, 2 s..., with a run of 10 to count.
class EngineLoop : public testing::Test {
  protected:
    void SetUp() override {
        simulator.SetClockOn(true);
        ASSERT_TRUE(simulator.SetField(*FindField("Total"), "10"));
    }
    // Serves a port whose reads wait on the test's time, from 900 ms on.
    WaitingPort& Open() {
        time.Advance(900ms);
        auto owned = std::make_unique<WaitingPort>(time);
        WaitingPort& port = *owned;
        simulator.Open(StackLine(std::move(owned), "COM1", {}, simulator.Faults()));
        return port;
    }

    test::ManualTime time;
    test::RecordedEvents events;
    Simulator simulator{events, std::make_unique<test::FixedRandom>(), Simulator::Options{},
                        std::make_unique<test::FixedRandom>(), time};
};

TEST_F(EngineLoop, ATickDueWhileALineIsReadIsToldOnTimeAndTheLineStillComes) {
    ASSERT_TRUE(simulator.SetField(*FindField("Running"), "true"));
    WaitingPort& port = Open();
    // The first step's read waits from 900 ms for its line, until 1.7 s.
    ASSERT_TRUE(port.WaitForReads(1));
    time.Advance(150ms);
    ASSERT_TRUE(events.WaitFor("tick 1")) << "the tick waited for the line's time-out";
    ASSERT_TRUE(port.WaitForReads(2));
    port.Send("L\n");
    ASSERT_TRUE(events.WaitFor("> 1")) << "the wait for the tick cost the line a byte wait";
    EXPECT_EQ(port.Sent(), "1\r\n");
    simulator.Close();
}

TEST_F(EngineLoop, ARunStartedWhileALineIsReadHasItsFirstTickToldOnTime) {
    WaitingPort& port = Open();
    ASSERT_TRUE(port.WaitForReads(1));
    // Part of a line: its read waits from 900 ms for the rest, until 1.7 s, with no tick to
    // wait for yet.
    port.Send("L");
    ASSERT_TRUE(port.WaitForReads(2));
    // Started from outside while the read waits: the read's wait ends for the run's first tick.
    ASSERT_TRUE(simulator.SetField(*FindField("Running"), "true"));
    ASSERT_TRUE(port.WaitForReads(3)) << "the run's start did not cut the read's wait short";
    time.Advance(150ms);
    ASSERT_TRUE(events.WaitFor("tick 1")) << "the tick waited for the line's time-out";
    ASSERT_TRUE(port.WaitForReads(4));
    port.Send("\n");
    ASSERT_TRUE(events.WaitFor("> 1")) << "the cut wait cost the line a byte wait";
    EXPECT_EQ(port.Sent(), "1\r\n");
    simulator.Close();
}

using ClockLoopTest = test::ScriptedSimulator;

TEST_F(ClockLoopTest, SleepsBetweenRunsAndEachRunKeepsTheBeat) {
    simulator.SetClockOn(true);  // beats at 1 s, 2 s, 3 s...
    time.Advance(2500ms);
    Host({"T 2\n", "G\n"});
    ASSERT_TRUE(time.WaitForWaits(1));
    time.Advance(400ms);
    EXPECT_EQ(simulator.Snapshot().Elapsed, 0);
    time.Advance(100ms);
    ASSERT_TRUE(events.WaitFor("tick 1")) << "the first second ends on the clock's beat";
    EXPECT_EQ(simulator.Snapshot().Elapsed, 1) << "ticks due before the run counted in it";
    time.Advance(1s);
    ASSERT_TRUE(events.WaitFor("= Running false"));
    // Two timed waits, one for each tick of the run; none before it began or after it ended.
    time.Advance(10500ms);  // 14.5 s
    EXPECT_EQ(time.Waits(), 2) << "the clock woke while no run went on";
    Host({"G\n"});
    ASSERT_TRUE(time.WaitForWaits(3));
    time.Advance(500ms);
    ASSERT_TRUE(events.WaitFor("tick 1", 2));
    EXPECT_EQ(simulator.Snapshot().Elapsed, 1);
}

}  // namespace
}  // namespace zqk
