#include "process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include <condition_variable>
#include <mutex>

namespace zqk {

namespace {

std::mutex mu;
std::condition_variable asked;
bool stopping = false;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            RequestStop();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process as this returns: it waits here instead, while the
            // program gives its ports back and returns from main, which ends it.
            RequestStop();
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void HoldStopRequests() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void LetStopRequestsEnd() {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

void WaitForStopRequest() {
    std::unique_lock lock(mu);
    asked.wait(lock, [] { return stopping; });
}

void RequestStop() {
    {
        std::lock_guard lock(mu);
        stopping = true;
    }
    asked.notify_all();
}

// Windows has no descriptor limit of that kind to raise: handles are many.
void RaiseDescriptorLimit() {}

FineTimer::FineTimer(bool wanted) : asked_(wanted && timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimer::~FineTimer() {
    if (asked_) timeEndPeriod(1);
}

}  // namespace zqk
