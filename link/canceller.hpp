#pragma once

// Waits that another thread can end: descriptors and poll() here, event handles on Windows.
#ifdef _WIN32
#include "canceller_windows.hpp"
#else

#include <poll.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace zqk {

// Lets another thread end a wait on a descriptor set: its descriptor turns readable at Wake
// and stays so until Take, so that a Wake that comes before the wait still ends it.
class Waker {
  public:
    // Throws std::runtime_error with the reason when the system gives no descriptor for it.
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Safe from any thread.
    void Wake();
    // Takes the wakes that came, so that the next wait waits again.
    void Take();
    // To poll for POLLIN beside the descriptors waited on.
    int Fd() const { return fd_; }

  private:
    int fd_;
};

// Lets another thread cut every wait short: once Cancel is called, all waits, current and
// later, end at once.
class Canceller {
  public:
    // Throws as Waker does.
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
    // Woken for good: never taken.
    Waker cancelled_;
};

// Writes bytes in order with as few calls as the descriptor allows. A byte that the other end
// does not take within perByteTimeoutMs is dropped and the rest go on, as on a serial line
// whose handshake holds the sender off. Returns 0, ETIMEDOUT when bytes were dropped,
// ECANCELED, or the errno of a write that failed (the rest are not sent). stalled is called
// once, before the first wait for the other end.
using WriteCall = ssize_t (*)(int fd, const void* data, std::size_t size);
int WriteWithDeadline(const Canceller& canceller, int fd, std::span<const std::uint8_t> bytes,
                      int perByteTimeoutMs, WriteCall write,
                      const std::function<void()>& stalled = {});

}  // namespace zqk

#endif
