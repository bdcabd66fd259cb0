/*
 * Works out poll times by arithmetic alone: when the next step is due, and where late bytes fall
 * among steps that were slept through.
 */
#include "poll_timer.hpp"

#include <algorithm>

namespace zqk {

PollTimer::Clock::time_point PollTimer::NextStep(Clock::time_point began, Clock::time_point now,
                                                 bool lineLost) const {
    const auto next = std::max(began + interval_, now);
    return lineLost ? std::max(next, now + LostLineRetry) : next;
}

PollTimer::Landing PollTimer::Land(Clock::time_point due, Clock::time_point now) const {
    if (now < due) return {due, 0};
    const auto cycle = std::max(LineTimeout, interval_);
    const auto into = (now - due) % cycle;
    if (into < LineTimeout) {
        // into is below LineTimeout here, so the count stays below MissesPerLine.
        return {now - into, static_cast<int>(into / LineReader::ByteTimeout)};
    }
    return {now + (cycle - into), 0};
}

}  // namespace zqk
