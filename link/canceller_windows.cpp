#include "canceller.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "windows_error.hpp"

namespace zqk {

namespace detail {

// Manual reset: set until cleared, however many waits look at it meanwhile.
WaitHandle MakeEvent() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Without it a wait could never be ended, nor its thread joined.
    if (event == nullptr) {
        throw std::runtime_error("cannot make an event: " + WindowsErrorMessage(GetLastError()));
    }
    return event;
}

void SignalEvent(WaitHandle event) {
    ::SetEvent(event);
}

void ClearEvent(WaitHandle event) {
    ::ResetEvent(event);
}

void CloseEvent(WaitHandle event) {
    ::CloseHandle(event);
}

bool IsSet(WaitHandle event) {
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

}  // namespace detail

Canceller::Result Canceller::Wait(std::span<const WaitHandle> handles, int timeoutMs,
                                  std::size_t* which) const {
    std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> all{};
    const std::size_t count = std::min(handles.size(), all.size() - 1);
    // The cancel event first: when it and another are set, the lowest index is reported.
    all[0] = cancelled_.Handle();
    std::copy_n(handles.begin(), count, all.begin() + 1);
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    const DWORD got =
        WaitForMultipleObjects(static_cast<DWORD>(count + 1), all.data(), FALSE, wait);
    if (got == WAIT_OBJECT_0) return Result::Cancelled;
    if (got > WAIT_OBJECT_0 && got <= WAIT_OBJECT_0 + count) {
        if (which != nullptr) *which = got - WAIT_OBJECT_0 - 1;
        return Result::Ready;
    }
    return Result::TimedOut;
}

}  // namespace zqk
