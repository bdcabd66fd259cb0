// The simulator run by its driver on the loop, the line and the clock, on injected time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "line_stack.hpp"
#include "scripted_simulator.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;

// A line whose host sends when the test says: readable while it holds the host's bytes, so that
// the driver runs for them, as for a real port's.
class ArrivingPort final : public BasicSerialPort {
  public:
    Chunk Read(int) override {
        std::lock_guard lock(mu_);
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
    PortWaits Waits() override {
        std::lock_guard lock(mu_);
        return {.readable = {arrived_.Handle(), kNoWaitHandle},
                .ready = !held_.empty(),
                .holding = holding_ && !held_out_.empty()};
    }
    // While held, what is sent waits, as on a line whose host holds it off; Release lets it out.
    void Hold() {
        std::lock_guard lock(mu_);
        holding_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mu_);
            holding_ = false;
            sent_ += std::exchange(held_out_, {});
        }
        arrived_.Wake();
    }
    void Serve() override {
        arrived_.Take();
        ++looks;
    }
    // The driver's looks at the port so far.
    std::atomic<int> looks = 0;
    void SendBytes(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(mu_);
        (holding_ ? held_out_ : sent_).append(bytes.begin(), bytes.end());
        sending_ = true;
        changed_.notify_all();
        // The bytes are out; the send returns once the line is closed.
        if (closeDuringSend_) changed_.wait(lock, [&] { return cancelled_; });
    }
    void Cancel() override {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        changed_.notify_all();
    }
    // From now on a send returns only once the line is closed (Cancel).
    void CloseDuringSend() {
        std::lock_guard lock(mu_);
        closeDuringSend_ = true;
    }
    void AwaitSend() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return sending_; });
    }
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "arriving"; }

    void Send(std::string_view bytes) {
        {
            std::lock_guard lock(mu_);
            held_.append(bytes);
        }
        arrived_.Wake();
    }
    std::string Sent() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

  private:
    mutable std::mutex mu_;
    std::string held_;
    std::vector<std::uint8_t> chunk_;
    std::string sent_;
    std::string held_out_;
    bool holding_ = false;
    bool closeDuringSend_ = false;
    bool sending_ = false;
    bool cancelled_ = false;
    std::condition_variable changed_;
    Waker arrived_;
};

// An engine whose clock beats at 1 s, 2 s..., with a run of 10 to count.
class EngineLoop : public testing::Test {
  protected:
    void SetUp() override {
        simulator.SetClockOn(true);
        ASSERT_TRUE(simulator.SetField(*FindField("Total"), "10"));
    }
    // Serves a port from 900 ms on, once the driver waits for it (and for the time).
    ArrivingPort& Open() {
        time.Advance(900ms);
        waits_ = time.Waits();
        auto owned = std::make_unique<ArrivingPort>();
        ArrivingPort& port = *owned;
        simulator.Open(StackLine(std::move(owned), "COM1", {}, simulator.Faults()));
        EXPECT_TRUE(AwaitWait());
        return port;
    }
    // Waits until the driver has begun one more wait for the time.
    bool AwaitWait() { return time.WaitForWaits(++waits_); }
    int waits_ = 0;

    test::ManualTime time;
    test::RecordedEvents events;
    Simulator simulator{events, std::make_unique<test::FixedRandom>(), Simulator::Options{},
                        std::make_unique<test::FixedRandom>(), time};
};

TEST_F(EngineLoop, ATickDueWhileALineIsReadIsToldOnTimeAndTheLineStillComes) {
    ASSERT_TRUE(simulator.SetField(*FindField("Running"), "true"));
    ArrivingPort& port = Open();
    // The first step's read waits from 900 ms for its line, until 1.7 s.
    time.Advance(150ms);
    ASSERT_TRUE(events.WaitFor("tick 1")) << "the tick waited for the line's time-out";
    ASSERT_TRUE(AwaitWait());
    port.Send("L\n");
    ASSERT_TRUE(events.WaitFor("> 1")) << "the wait for the tick cost the line a byte wait";
    EXPECT_EQ(port.Sent(), "1\r\n");
    simulator.Close();
}

TEST_F(EngineLoop, ARunStartedWhileALineIsReadHasItsFirstTickToldOnTime) {
    ArrivingPort& port = Open();
    // Part of a line: its read waits from 900 ms for the rest, until 1.7 s, with no tick to
    // wait for yet.
    port.Send("L");
    // Started from outside while the read waits: the wait is for the run's first tick now.
    ASSERT_TRUE(simulator.SetField(*FindField("Running"), "true"));
    ASSERT_TRUE(AwaitWait()) << "the run's start did not change the line's wait";
    time.Advance(150ms);
    ASSERT_TRUE(events.WaitFor("tick 1")) << "the tick waited for the line's time-out";
    ASSERT_TRUE(AwaitWait());
    port.Send("\n");
    ASSERT_TRUE(events.WaitFor("> 1")) << "the cut wait cost the line a byte wait";
    EXPECT_EQ(port.Sent(), "1\r\n");
    simulator.Close();
}

// A run for something else while the line holds a reply up (a test frame asked for) leaves the
// reply's news until its bytes are out, as behind a send that waited for the line.
TEST(HeldReply, IsToldOnlyOnceItsBytesAreOutWhateverRunsMeanwhile) {
    test::RecordedEvents events;
    Simulator simulator{events, std::make_unique<test::FixedRandom>(), Simulator::Options{}};
    auto owned = std::make_unique<ArrivingPort>();
    ArrivingPort& port = *owned;
    port.Hold();
    simulator.Open(StackLine(std::move(owned), "COM1", {}, simulator.Faults()));
    port.Send("n\n");
    ASSERT_TRUE(events.WaitFor("< n"));
    // Two runs asked for, one after the other: the first is over once the second has begun.
    for (int i = 1; i <= 2; ++i) {
        const int looks = port.looks;
        ASSERT_TRUE(simulator.SendTestFrame());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (port.looks == looks && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(port.looks, looks) << "no run for the test frame";
    }
    for (const auto& e : events.Log()) EXPECT_FALSE(e.starts_with(">")) << e;
    EXPECT_EQ(port.Sent(), "");
    port.Release();
    EXPECT_TRUE(events.WaitFor("> ZQK 3907 (ver.10.14)"));
    simulator.Close();
}

// A close that comes while the replies leave still tells them: the host has them.
TEST(ClosedLine, StillTellsTheRepliesThatLeftBeforeIt) {
    test::RecordedEvents events;
    Simulator simulator{events, std::make_unique<test::FixedRandom>(), Simulator::Options{}};
    auto owned = std::make_unique<ArrivingPort>();
    ArrivingPort& port = *owned;
    port.CloseDuringSend();
    simulator.Open(StackLine(std::move(owned), "COM1", {}, simulator.Faults()));
    port.Send("n\n");
    port.AwaitSend();
    EXPECT_EQ(port.Sent(), "ZQK 3907 (ver.10.14)\r\n");
    // Closed while the send has not returned yet; the port goes with the line.
    simulator.Close();
    const auto log = events.Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "> ZQK 3907 (ver.10.14)"), log.end())
        << testing::PrintToString(log);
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
