/*
 * Reports refused requests at a limited rate: a refusal is told at once or left in a count for a
 * timer, and both ways end in SayRefused, which restarts the period.
 */
#include "refusal_notes.hpp"

#include <utility>

namespace zqk {

void RefusalNotes::Refused(std::string from) {
    last_ = std::move(from);
    ++unsaid_;
    const auto now = std::chrono::steady_clock::now();
    if (now - saidAt_ >= period_) return SayRefused();
    if (timerSet_) return;
    timerSet_ = true;
    timer_.expires_at(saidAt_ + period_);
    timer_.async_wait(loop_.Bind([this](boost::system::error_code e) {
        timerSet_ = false;
        if (!e) SayRefused();
    }));
}

void RefusalNotes::SayRefused() {
    // A refusal told directly may have emptied the count before the timer's handler runs.
    if (unsaid_ == 0) return;
    say_("refused " + (unsaid_ == 1
                           ? "a request from " + last_ + " without the right token"
                           : std::to_string(unsaid_) +
                                 " requests without the right token, the last from " + last_));
    unsaid_ = 0;
    saidAt_ = std::chrono::steady_clock::now();
}

}  // namespace zqk
