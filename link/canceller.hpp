#pragma once

// Waits that another thread can end: descriptors and poll() on POSIX, event handles and
// WaitForMultipleObjects on Windows (WaitHandle is the system's, from its own folder).
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>

#include "wait_handle.hpp"

// POSIX's poll() entry; declared here alone, so that Windows needs no socket header.
struct pollfd;

namespace zqk {

// Lets another thread end a wait: it turns ready at Wake and stays so until Take, so that a
// Wake that comes before the wait still ends it. Its descriptor or event is made at the first
// Handle, as most ports are served by the shared loop and never wait on it: a Wake before then
// is kept and makes it ready at once.
class Waker {
  public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Safe from any thread.
    void Wake();
    // Takes the wakes that came, so that the next wait waits again.
    void Take();
    // Whether a Wake came that was not taken yet; makes no descriptor or event.
    bool Pending() const;
    // To wait for beside what is waited on: a descriptor to poll for POLLIN, an event handle.
    // Safe from any thread. Throws std::runtime_error with the reason when the system gives no
    // descriptor or event.
    WaitHandle Handle() const;

  private:
    mutable std::atomic<WaitHandle> handle_{kNoWaitHandle};
    // Guards making the handle, and woken_ until it is made.
    mutable std::mutex making_;
    std::atomic<bool> woken_{false};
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
    // Makes its descriptor or event now rather than at the first wait, for a wait where a
    // failure would have no one to tell. Throws as Waker::Handle does.
    void MakeNow() const { cancelled_.Handle(); }

    enum class Result { Ready, TimedOut, Cancelled };
    // POSIX: poll() on fds for at most timeoutMs (forever when negative), retried on EINTR with
    // the time that is left.
    Result Poll(std::span<pollfd> fds, int timeoutMs) const;
    // Windows: waits for any of handles for at most timeoutMs (forever when negative); at Ready,
    // which is the index of the first one set. At most 63 handles.
    Result Wait(std::span<const WaitHandle> handles, int timeoutMs,
                std::size_t* which = nullptr) const;

  private:
    friend class WaitSet;
    std::atomic<bool> cancelled_flag_{false};
    // Woken for good: never taken.
    Waker cancelled_;
};

namespace detail {
// The system's side of a Waker: an event that stays set until reset.
WaitHandle MakeEvent();
void SignalEvent(WaitHandle event);
void ClearEvent(WaitHandle event);
void CloseEvent(WaitHandle event);
bool IsSet(WaitHandle event);
}  // namespace detail

}  // namespace zqk
