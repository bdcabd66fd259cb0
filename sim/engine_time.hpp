#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "line_clock.hpp"

namespace zqk {

// Where the simulator's time comes from: the steady clock, or a test's own that it moves on
// instead of sleeping. Its line's byte waits are timed on it too.
class EngineTime : public LineClock {
  public:
    // Waits on wake, with lock held, until done() or until Now() reaches deadline. The caller
    // notifies wake whenever done() may have become true.
    virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                           Clock::time_point deadline, const std::function<bool()>& done) = 0;
};

// Real time.
class SteadyTime final : public EngineTime {
  public:
    static SteadyTime& Instance() {
        static SteadyTime time;
        return time;
    }
    Clock::time_point Now() const override { return Clock::now(); }
    bool Steady() const override { return true; }
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   Clock::time_point deadline, const std::function<bool()>& done) override {
        wake.wait_until(lock, deadline, done);
    }
};

}  // namespace zqk
