// The poll timer's schedule, driven with times alone.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "poll_timer.hpp"

namespace zqk {
namespace {

using Clock = PollTimer::Clock;
using std::chrono::milliseconds;

Clock::time_point At(int ms) {
    return Clock::time_point{} + milliseconds(ms);
}

TEST(PollTimer, NextStepIsOneIntervalAfterTheLastBeganLikeATimer) {
    const struct {
        const char* name;
        int beganMs, nowMs;
        bool lost;
        int dueMs;
    } cases[] = {
        {"a short step: one interval after it began", 1000, 1010, false, 1035},
        {"a step that outlasted the interval: at once", 1000, 1800, false, 1800},
        {"a lost line: not before the retry pause", 1000, 1010, true, 1210},
        {"a lost line after a long step: the pause from its end", 1000, 1800, true, 2000},
    };
    const PollTimer timer(milliseconds(35));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timer.NextStep(At(c.beganMs), At(c.nowMs), c.lost), At(c.dueMs));
    }
}

// A host silent since the step due at 1000 ms, its bytes coming at arriveMs: the step that
// reads them and its byte waits passed by then. A step is four byte waits of 200 ms, then the
// rest of its interval.
struct LandingCase {
    const char* name;
    int intervalMs;
    int arriveMs;
    int beganMs;
    int missed;
};
void PrintTo(const LandingCase& c, std::ostream* os) {
    *os << c.name;
}

class PollTimerLanding : public testing::TestWithParam<LandingCase> {};

TEST_P(PollTimerLanding, FindsTheStepTheBytesWouldHaveMet) {
    const LandingCase& c = GetParam();
    const PollTimer::Landing landing =
        PollTimer(milliseconds(c.intervalMs)).Land(At(1000), At(c.arriveMs));
    EXPECT_EQ(landing.began, At(c.beganMs));
    EXPECT_EQ(landing.missed, c.missed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PollTimerLanding,
    testing::Values(LandingCase{"BeforeTheStepIsDueItWaitsForIt", 35, 900, 1000, 0},
                    LandingCase{"AsTheStepIsDue", 35, 1000, 1000, 0},
                    LandingCase{"EarlyInTheFirstStep", 35, 1100, 1000, 0},
                    LandingCase{"InTheLastWaitOfTheFirstStep", 35, 1650, 1000, 3},
                    LandingCase{"AtTheStartOfTheNextStep", 35, 1800, 1800, 0},
                    LandingCase{"ManyStepsLater", 35, 1000 + 5 * 800 + 450, 5000, 2},
                    LandingCase{"InThePauseOfALongIntervalTheNextStepWaits", 1000, 1900, 2000, 0},
                    LandingCase{"AfterAPauseInTheNextStep", 1000, 2250, 2000, 1}),
    [](const testing::TestParamInfo<LandingCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace zqk
