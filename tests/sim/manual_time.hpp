#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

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

    // A driver's wait for a time: counted as a timed wait, and due called once the time is
    // reached.
    void CallAt(Clock::time_point when, std::function<void()> due) const override {
        {
            std::lock_guard lock(mu_);
            ++waits_;
            if (now_ < when) {
                calls_.emplace_back(when, std::move(due));
                due = nullptr;
            }
        }
        waitStarted_.notify_all();
        if (due) due();
    }

    void Advance(Clock::duration by) {
        std::set<Waiter> waiting;
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mu_);
            now_ += by;
            waiting = waiters_;
            for (auto call = calls_.begin(); call != calls_.end();) {
                if (call->first > now_) {
                    ++call;
                    continue;
                }
                due.push_back(std::move(call->second));
                call = calls_.erase(call);
            }
        }
        for (const auto& call : due) call();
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
    mutable std::condition_variable waitStarted_;
    Clock::time_point now_{};
    std::set<Waiter> waiters_;
    mutable int waits_ = 0;
    mutable std::list<std::pair<Clock::time_point, std::function<void()>>> calls_;
};

}  // namespace zqk::test
