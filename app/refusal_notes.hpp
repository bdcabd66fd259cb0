#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "event_loop.hpp"

#include <boost/asio/steady_timer.hpp>

namespace zqk {

// Requests refused for want of the right token, told at once, then at most once a period with
// the count of those since: a client that keeps trying does not flood the program's notices.
class RefusalNotes {
  public:
    using Say = std::function<void(const std::string& message)>;
    RefusalNotes(LoopShare& loop, std::chrono::steady_clock::duration period, Say say)
        : loop_(loop), timer_(loop.Strand()), period_(period), say_(std::move(say)) {}

    // On the share's strand: a request from `from` was refused.
    void Refused(std::string from);
    // No notice is due from now on.
    void Cancel() { timer_.cancel(); }

  private:
    void SayRefused();

    LoopShare& loop_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    Say say_;
    bool timerSet_ = false;
    std::chrono::steady_clock::time_point saidAt_{};
    std::size_t unsaid_ = 0;
    std::string last_;
};

}  // namespace zqk
