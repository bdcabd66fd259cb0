#pragma once

#include "line_clock.hpp"

namespace zqk::test {

// Time that never moves: a scripted line's waits are its script's, never the machine's pace.
class StillClock final : public LineClock {
  public:
    static const StillClock& Instance() {
        static const StillClock clock;
        return clock;
    }
    Clock::time_point Now() const override { return {}; }
};

}  // namespace zqk::test
