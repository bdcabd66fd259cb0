#pragma once

namespace zqk {

// What the program asks of its system, one file for each. How a user ends the simulator, as
// the control command quit does: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break and the
// console's close on Windows.

// First thing in the program, before any thread: a request that comes at any moment from then
// on waits for WaitForStopRequest. A reader of our output, the transcript or a control client
// that goes away must not end the program either, nor a file that reaches its size limit.
void HoldStopRequests();
// For a client (ctl) that leaves nothing behind: a request ends it as it would any command.
void LetStopRequestsEnd();
// Returns once a stop is asked for.
void WaitForStopRequest();
// Asks for a stop from inside the program.
void RequestStop();
// For a loop that watches descriptors instead of waiting in WaitForStopRequest (the window's,
// which only POSIX builds): a descriptor that becomes readable when a stop is asked for. Where
// none can be had, it says why on standard error and lets a request end the program at once.
class StopRequestWatch {
  public:
    StopRequestWatch();
    ~StopRequestWatch();
    StopRequestWatch(const StopRequestWatch&) = delete;
    StopRequestWatch& operator=(const StopRequestWatch&) = delete;
    // -1 when there is none.
    int Fd() const { return fd_; }
    // Takes the requests that came, so that the descriptor waits for the next.
    void Take();

  private:
    int fd_ = -1;
};
// Many instruments raise many descriptors: a port, its waits and its clients each.
void RaiseDescriptorLimit();

// While it lives (and is wanted), sleeps end within a millisecond of their time: a paced byte
// takes 1.15 ms, and Windows' timer ticks every 15.6 ms unless a program asks for better.
// POSIX timers are that fine already.
class FineTimer {
  public:
    explicit FineTimer(bool wanted);
    ~FineTimer();
    FineTimer(const FineTimer&) = delete;
    FineTimer& operator=(const FineTimer&) = delete;

  private:
    [[maybe_unused]] bool asked_ = false;  // Windows: whether the finer timer was granted
};

}  // namespace zqk
