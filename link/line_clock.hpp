#pragma once

#include <chrono>
#include <functional>

namespace zqk {

// Where the line's time comes from: the steady clock, or a test's own that it moves on instead
// of sleeping. The engine's time is one too, so that the line and the engine keep one clock.
class LineClock {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~LineClock() = default;
    virtual Clock::time_point Now() const = 0;
    // Whether a driver waits for this clock's times with the system's timers: true for the
    // steady clock. Another (a test's) hears of each time a driver waits for by CallAt, and
    // calls due, from any thread, once it has moved on to that time.
    virtual bool Steady() const { return false; }
    virtual void CallAt(Clock::time_point /*when*/, std::function<void()> /*due*/) const {}
};

// Real time.
class SteadyLineClock final : public LineClock {
  public:
    static SteadyLineClock& Instance() {
        static SteadyLineClock clock;
        return clock;
    }
    Clock::time_point Now() const override { return Clock::now(); }
    bool Steady() const override { return true; }
};

}  // namespace zqk
