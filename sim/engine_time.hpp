#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zqk {

// Where the simulator's time comes from: the steady clock, or a test's own that it moves on
// instead of sleeping.
class EngineTime {
  public:
    using Clock = std::chrono::steady_clock;

    virtual ~EngineTime() = default;
    virtual Clock::time_point Now() const = 0;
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
    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   Clock::time_point deadline, const std::function<bool()>& done) override {
        wake.wait_until(lock, deadline, done);
    }
};

}  // namespace zqk
