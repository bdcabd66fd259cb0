/*
 * Advances a run by one tick and works out, from times the caller passes in, how many ticks are
 * due.
 */
#include "measurement_clock.hpp"

namespace zqk {

bool ClockTick(dev& instrument, RandomSource& random) {
    if (!instrument.Running) return false;
    // Wraps instead of overflowing, as the instrument's 32-bit counter does.
    instrument.Elapsed =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(instrument.Elapsed) + 1u);
    // The tick that ends the run still draws fresh values and returns true.
    if (instrument.Elapsed == instrument.Total) instrument.Running = false;
    instrument.RandR1 = random.Below(10);
    instrument.RandR2 = random.Below(10);
    instrument.Reading1 = RandomReading(random);
    instrument.Reading2 = RandomReading(random);
    instrument.Reading3 = RandomReading(random);
    instrument.Reading4 = RandomReading(random);
    return true;
}

int MeasurementClock::TakeDue(Clock::time_point now) {
    int due = 0;
    while (next_ <= now) {
        next_ += period_;
        ++due;
    }
    return due;
}

void MeasurementClock::SkipDue(Clock::time_point now) {
    // Whole periods are added to keep the beat: with a period of 1 s, next_ at 10 s and now at
    // 12.5 s, three are added and next_ becomes 13 s.
    if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
}

}  // namespace zqk
