#pragma once

#include <chrono>

#include "line_clock.hpp"
#include "line_reader.hpp"

namespace zqk {

// When the instrument's poll steps come, as its timer keeps them; it waits for nothing itself.
// Each step reads one line, waiting up to a line's time-out for it; the timer's next tick comes
// one interval after a step began, or at once when the step outlasted the interval.
class PollTimer {
  public:
    using Clock = LineClock::Clock;
    // Between read attempts on a line that has gone away, so that the loop does not spin.
    static constexpr Clock::duration LostLineRetry = std::chrono::milliseconds(200);
    static constexpr Clock::duration LineTimeout =
        LineReader::ByteTimeout * LineReader::MissesPerLine;

    explicit PollTimer(Clock::duration interval) : interval_(interval) {}

    // A step began at began and has ended by now: when the next one is due.
    Clock::time_point NextStep(Clock::time_point began, Clock::time_point now, bool lineLost) const;

    // Where bytes that came at now fall, when the next step was due at due but the loop slept
    // instead of running steps that would have found the host silent. Those steps went on
    // meanwhile, each a line's time-out and then the rest of its interval, as on the instrument.
    struct Landing {
        // When the step that reads them began; after now when they came in a pause between
        // steps, and that step then begins with no waits passed.
        Clock::time_point began;
        // The byte waits of that step passed by now.
        int missed = 0;
    };
    Landing Land(Clock::time_point due, Clock::time_point now) const;

  private:
    Clock::duration interval_;
};

}  // namespace zqk
