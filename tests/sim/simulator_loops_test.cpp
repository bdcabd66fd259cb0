// The simulator's own threads, the poll loop and the clock, driven by injected time.
#include <gtest/gtest.h>

#include <algorithm>

#include "scripted_simulator.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;

class LoopsTest : public test::ScriptedSimulator {
  protected:
    ~LoopsTest() override { simulator.Close(); }

    // Serves a new scripted line with the poll loop, the host's bytes already sent.
    test::ScriptedPort* Open(std::string_view host = {}) {
        auto scripted = std::make_unique<test::ScriptedPort>();
        port = scripted.get();
        port->Bytes(host);
        simulator.Open(std::make_unique<T_zqk_3907>(std::move(scripted), "COM1"));
        return port;
    }
    // Each step on a silent line waits out its misses: one whole line's time-out.
    long long Steps() const {
        return port->waitedMs / (T_zqk_3907::MissesPerLine * T_zqk_3907::ByteTimeoutMs);
    }
    long Count(const std::string& line) {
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
