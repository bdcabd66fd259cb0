#pragma once

// The waits of Windows: event handles, ended by WaitForMultipleObjects. No <windows.h> here:
// a handle travels as void*, as HANDLE is.
#include <cstddef>
#include <span>

namespace zqk {

using WaitHandle = void*;

// Lets another thread end a wait on a set of handles: its event is set at Wake and stays so
// until Take, so that a Wake that comes before the wait still ends it.
class Waker {
  public:
    // Throws std::runtime_error with the reason when the system gives no event for it.
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Safe from any thread.
    void Wake();
    // Takes the wakes that came, so that the next wait waits again.
    void Take();
    // To wait for beside the handles waited on.
    WaitHandle Handle() const { return event_; }

  private:
    WaitHandle event_;
};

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
    // Waits for any of handles for at most timeoutMs (forever when negative); at Ready, which
    // is the index of the first one set. At most 63 handles.
    Result Wait(std::span<const WaitHandle> handles, int timeoutMs,
                std::size_t* which = nullptr) const;

  private:
    // Woken for good: never taken.
    Waker cancelled_;
};

}  // namespace zqk
