/*
 * Checks the two halves of simulated time: ClockTick, which moves a run on by one step and draws
 * new values, and MeasurementClock, which works out how many steps are due at a given moment. The
 * tests pass in made-up time points and never sleep, and the draws come from a fixed list. The
 * last test joins the halves as a loop would: ask for the ticks due, then run each one.
 */
#include "measurement_clock.hpp"

#include <gtest/gtest.h>

#include "fixed_random.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;

class ClockTickTest : public testing::Test {
  protected:
    dev d;
    test::FixedRandom random{{3, 8, 1, 2}};

    // Starts a run by setting the fields, since the "G" command would take draws of its own and
    // shift the list.
    void Run(std::int32_t total) {
        d.Total = total;
        d.Running = true;
        d.Elapsed = 0;
    }
};

TEST_F(ClockTickTest, DoesNothingWhileNoRunGoesOn) {
    const dev before = d;
    EXPECT_FALSE(ClockTick(d, random));
    EXPECT_EQ(d, before);
}

TEST_F(ClockTickTest, RunEndsOnTheTickThatReachesTotalAndThatTickStillDraws) {
    Run(3);
    EXPECT_TRUE(ClockTick(d, random));
    EXPECT_TRUE(ClockTick(d, random));
    EXPECT_TRUE(d.Running);
    // Emptied so that a filled reading afterwards proves the last tick drew as well.
    d.Reading3.clear();
    EXPECT_TRUE(ClockTick(d, random));
    EXPECT_FALSE(d.Running);
    EXPECT_EQ(d.Elapsed, 3);
    EXPECT_FALSE(d.Reading3.empty());
    const dev after = d;
    EXPECT_FALSE(ClockTick(d, random));
    EXPECT_EQ(d, after);
}

TEST_F(ClockTickTest, RunGoesOnPastTotalsItCannotMeet) {
    // Total 0 or below, or lowered under Elapsed while the run goes on: only "S" ends it.
    for (std::int32_t total : {0, -1}) {
        SCOPED_TRACE(total);
        Run(total);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(ClockTick(d, random));
        EXPECT_TRUE(d.Running);
        EXPECT_EQ(d.Elapsed, 100);
    }
    Run(60);
    d.Elapsed = 12;
    d.Total = 10;
    // Elapsed goes from 12 to 62, past both the new total of 10 and the old one of 60, without
    // ending the run.
    for (int i = 0; i < 50; ++i) ClockTick(d, random);
    EXPECT_TRUE(d.Running);
}

TEST_F(ClockTickTest, DrawsDigitsThenFourReadingsInOrder) {
    Run(0);
    // One tick takes ten draws from the list of four: 3 and 8 for the digits, then a pair for each
    // reading, 1 and 2 for the first and third, 3 and 8 for the second and fourth.
    ClockTick(d, random);
    EXPECT_EQ(d.RandR1, 3);
    EXPECT_EQ(d.RandR2, 8);
    EXPECT_EQ(d.Reading1, "0.1000E+4");  // 1 + 999, 2 + 2
    EXPECT_EQ(d.Reading2, "0.1002E+4");  // 3 + 999, 8 % 3 + 2
    EXPECT_EQ(d.Reading3, "0.1000E+4");
    EXPECT_EQ(d.Reading4, "0.1002E+4");
}

TEST_F(ClockTickTest, DigitsStayBetweenZeroAndNine) {
    test::FixedRandom wide({0, 9, 19, 99, 123456789});
    Run(0);
    for (int i = 0; i < 50; ++i) {
        ClockTick(d, wide);
        ASSERT_GE(d.RandR1, 0);
        ASSERT_LE(d.RandR1, 9);
        ASSERT_GE(d.RandR2, 0);
        ASSERT_LE(d.RandR2, 9);
    }
}

TEST(MeasurementClock, EveryPeriodThatPassesIsOneTickNeverMerged) {
    MeasurementClock clock(1s);
    const auto start = MeasurementClock::Clock::time_point{} + 100s;
    clock.Start(start);
    EXPECT_EQ(clock.TakeDue(start + 999ms), 0);
    EXPECT_EQ(clock.TakeDue(start + 1s), 1);
    EXPECT_EQ(clock.TakeDue(start + 1500ms), 0);
    // A thread held up for 3.2 s still gets every second it missed.
    EXPECT_EQ(clock.TakeDue(start + 4200ms), 3);
    EXPECT_EQ(clock.NextDue(), start + 5s);
    // Ticks keep their phase instead of drifting by the lateness.
    EXPECT_EQ(clock.TakeDue(start + 5s), 1);
}

TEST(MeasurementClock, SkippedTicksKeepTheBeat) {
    MeasurementClock clock(1s);
    const auto start = MeasurementClock::Clock::time_point{} + 100s;
    clock.Start(start);
    clock.SkipDue(start + 500ms);
    EXPECT_EQ(clock.NextDue(), start + 1s) << "nothing was due yet";
    clock.SkipDue(start + 3s);
    EXPECT_EQ(clock.NextDue(), start + 4s) << "a tick due exactly now is let pass too";
    // Hours asleep on a fast clock cost one step, not one per tick.
    MeasurementClock fast(1ms);
    fast.Start(start);
    // The 250 us past the last beat do not shift the next one, which stays on a whole millisecond.
    fast.SkipDue(start + 10h + 250us);
    EXPECT_EQ(fast.NextDue(), start + 10h + 1ms);
    EXPECT_EQ(fast.TakeDue(start + 10h + 1ms), 1);
}

TEST(MeasurementClock, RunOfTotalSecondsEndsAfterTotalSecondsOfTime) {
    MeasurementClock clock(1s);
    test::FixedRandom random;
    dev d;
    d.Total = 60;
    d.Running = true;
    const auto start = MeasurementClock::Clock::time_point{};
    clock.Start(start);
    auto now = start;
    while (d.Running) {
        // Four looks to a period: three find nothing due and the fourth finds one tick, so the
        // 60th tick falls at exactly 60 s.
        now += 250ms;
        for (int due = clock.TakeDue(now); due > 0; --due) ClockTick(d, random);
    }
    EXPECT_EQ(now - start, 60s);
    EXPECT_EQ(d.Elapsed, 60);
}

}  // namespace
}  // namespace zqk
