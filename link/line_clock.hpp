#pragma once

#include <chrono>

namespace zqk {

// Where the line's time comes from: the steady clock, or a test's own that it moves on instead
// of sleeping. The engine's time is one too, so that the line and the engine keep one clock.
class LineClock {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~LineClock() = default;
    virtual Clock::time_point Now() const = 0;
};

// Real time.
class SteadyLineClock final : public LineClock {
  public:
    static SteadyLineClock& Instance() {
        static SteadyLineClock clock;
        return clock;
    }
    Clock::time_point Now() const override { return Clock::now(); }
};

}  // namespace zqk
