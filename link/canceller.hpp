#pragma once

#include <poll.h>

#include <cstddef>
#include <span>

namespace zqk {

// Lets another thread cut every wait short: once Cancel is called, all waits, current and
// later, end at once.
class Canceller {
  public:
    Canceller();
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    void Cancel();
    bool Cancelled() const;

    enum class Result { Ready, TimedOut, Cancelled };
    // poll() on fds for at most timeoutMs (forever when negative), retried on EINTR with the time
    // that is left.
    Result Poll(std::span<pollfd> fds, int timeoutMs) const;

  private:
    int fd_;
};

}  // namespace zqk
