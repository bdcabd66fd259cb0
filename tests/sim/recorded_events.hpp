/*
 * Turns posted events into short text lines that a test can compare or wait for. Post appends
 * under the mutex and wakes the waiters, and WaitFor counts matching lines in the same log, so a
 * line posted before the call counts too.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "events.hpp"

namespace zqk::test {

// The events the tests look at, as one line of text each, in the order it came; safe to read while
// the simulator's threads post.
class RecordedEvents final : public EventSink {
  public:
    // An event whose text is empty leaves no line, so a test's expected log need not list it.
    void Post(std::span<Event> batch) override {
        std::lock_guard lock(mu_);
        for (const Event& e : batch) {
            if (std::string text = Text(e.body); !text.empty()) log_.push_back(text);
        }
        posted_.notify_all();
    }

    // Returns a copy, which stays as it was while other threads go on posting.
    std::vector<std::string> Log() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    // Also forgets the lines WaitFor would have counted.
    void Clear() {
        std::lock_guard lock(mu_);
        log_.clear();
    }
    // Waits (at most a generous limit) until line has been posted n times.
    bool WaitFor(const std::string& line, long n = 1) {
        // The whole line must match, and n counts from the last Clear: the second "tick 1" needs n
        // = 2 even if the first was already waited for.
        std::unique_lock lock(mu_);
        return posted_.wait_for(lock, std::chrono::seconds(10),
                                [&] { return std::count(log_.begin(), log_.end(), line) >= n; });
    }

  private:
    static std::string Text(const EventBody& body) {
        return std::visit(
            Overloaded{
                [](const event::Received& r) { return r.logged ? "< " + r.line : std::string(); },
                [](const event::Sent& s) { return "> " + s.line; },
                [](const event::Failed& f) { return "! " + f.message; },
                [](const event::Changed& c) { return "= " + c.field + " " + c.value; },
                [](const event::Refreshed&) { return std::string("refresh"); },
                [](const event::Ticked& t) {
                    // The run's elapsed count, not a number of ticks overall, so a new run begins
                    // at "tick 1" again.
                    return "tick " + std::to_string(t.instrument.Elapsed);
                },
                [](const event::LineLost& l) { return "lost " + l.message; },
                [](const event::LineDropped& d) { return "dropped " + d.message; },
                [](const event::Host& h) { return "host " + HostText(h.news); },
                [](const auto&) { return std::string(); },
            },
            body);
    }

    mutable std::mutex mu_;
    std::condition_variable posted_;
    std::vector<std::string> log_;
};

}  // namespace zqk::test
