#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "engine_time.hpp"

namespace zqk::test {

// Time that stands still until the test moves it on; the simulator's waits end when it does.
class ManualTime final : public EngineTime {
  public:
    Clock::time_point Now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }

    void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   Clock::time_point deadline, const std::function<bool()>& done) override {
        const Waiter waiter{lock.mutex(), &wake};
        {
            std::lock_guard own(mu_);
            waiters_.insert(waiter);
            ++waits_;
        }
        waitStarted_.notify_all();
        wake.wait(lock, [&] { return done() || Now() >= deadline; });
        std::lock_guard own(mu_);
        waiters_.erase(waiter);
    }

    void Advance(Clock::duration by) {
        std::set<Waiter> waiting;
        {
            std::lock_guard lock(mu_);
            now_ += by;
            waiting = waiters_;
        }
        // Taking each waiter's lock first means none is between its check and its wait.
        for (auto [mutex, wake] : waiting) {
            { std::lock_guard held(*mutex); }
            wake->notify_all();
        }
    }

    // The timed waits begun so far.
    int Waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }
    // Waits (at most a generous limit) until n waits have begun in all; false past the limit.
    bool WaitForWaits(int n) {
        std::unique_lock lock(mu_);
        return waitStarted_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= n; });
    }

  private:
    using Waiter = std::pair<std::mutex*, std::condition_variable*>;
    mutable std::mutex mu_;
    std::condition_variable waitStarted_;
    Clock::time_point now_{};
    std::set<Waiter> waiters_;
    int waits_ = 0;
};

}  // namespace zqk::test
