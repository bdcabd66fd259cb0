#pragma once

#include <chrono>

#include "instrument.hpp"
#include "random.hpp"

namespace zqk {

// One second of a measurement: counts it, ends the run at Total and draws fresh values.
// Returns true when the tick advanced a run.
bool ClockTick(dev& instrument, RandomSource& random);

// When ticks fall due. Time comes from the caller, so tests move it on instead of sleeping.
// Every period that passes is one tick: late ticks are never merged.
class MeasurementClock {
  public:
    using Clock = std::chrono::steady_clock;

    explicit MeasurementClock(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

    // The first tick falls due one period after now.
    void Start(Clock::time_point now) { next_ = now + period_; }
    // How many ticks have fallen due by now; they count as taken.
    int TakeDue(Clock::time_point now);
    // Lets the ticks due by now pass untaken: a clock left asleep meanwhile keeps its beat.
    void SkipDue(Clock::time_point now);
    Clock::time_point NextDue() const { return next_; }

  private:
    Clock::duration period_;
    Clock::time_point next_{};
};

}  // namespace zqk
