#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace zqk {

// Requests refused for want of the right token, told at once, then at most once a period with
// the count of those since: a client that keeps trying does not flood the program's notices.
class RefusalNotes {
  public:
    using Say = std::function<void(const std::string& message)>;
    RefusalNotes(boost::asio::io_context& io, std::chrono::steady_clock::duration period, Say say)
        : timer_(io), period_(period), say_(std::move(say)) {}

    // On the io_context's thread: a request from `from` was refused.
    void Refused(std::string from);
    // No notice is due from now on.
    void Cancel() { timer_.cancel(); }

  private:
    void SayRefused();

    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    Say say_;
    bool timerSet_ = false;
    std::chrono::steady_clock::time_point saidAt_{};
    std::size_t unsaid_ = 0;
    std::string last_;
};

}  // namespace zqk
