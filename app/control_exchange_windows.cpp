#include <windows.h>

#include <cerrno>
#include <thread>

#include "control_exchange.hpp"
#include "named_pipe_windows.hpp"

namespace zqk {

namespace {

int Errno(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_NO_DATA:
            return ECONNRESET;
        default:
            return EIO;
    }
}

// Waits for an overlapped call on pipe to end, up to deadline; cancels it past that.
bool Finish(HANDLE pipe, OVERLAPPED& call, DWORD& done, ControlClock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - ControlClock::now()).count();
    if (WaitForSingleObject(call.hEvent, left > 0 ? static_cast<DWORD>(left) : 0) !=
        WAIT_OBJECT_0) {
        CancelIoEx(pipe, &call);
        GetOverlappedResult(pipe, &call, &done, TRUE);
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    return GetOverlappedResult(pipe, &call, &done, FALSE) != FALSE;
}

}  // namespace

int Exchange(const std::string& path, std::string line, ControlClock::time_point deadline,
             std::string& reply) {
    const std::string pipePath = PipePath(path);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Every instance busy is a server that has not taken the last client yet: try again.
    while ((pipe = CreateFileA(pipePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)) ==
               INVALID_HANDLE_VALUE &&
           GetLastError() == ERROR_PIPE_BUSY) {
        if (ControlClock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pipe == INVALID_HANDLE_VALUE) return Errno(GetLastError());
    // Each reply is one message: it is whole when ReadFile says no more data.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    OVERLAPPED call{};
    call.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int result = 0;
    DWORD done = 0;
    if (!WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &done, &call) &&
        (GetLastError() != ERROR_IO_PENDING || !Finish(pipe, call, done, deadline))) {
        result = GetLastError() == ERROR_TIMEOUT ? ETIMEDOUT : Errno(GetLastError());
    }
    while (result == 0) {
        char buf[4096];
        ResetEvent(call.hEvent);
        done = 0;
        BOOL ok = ReadFile(pipe, buf, sizeof buf, &done, &call);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = Finish(pipe, call, done, deadline);
        reply.append(buf, done);
        if (ok) break;
        if (GetLastError() == ERROR_MORE_DATA) continue;
        result = GetLastError() == ERROR_TIMEOUT ? ETIMEDOUT : Errno(GetLastError());
    }
    CloseHandle(call.hEvent);
    CloseHandle(pipe);
    // A whole reply stands, however the connection ended after it.
    if (result == ECONNRESET && !reply.empty() && reply.back() == '\n') result = 0;
    return result;
}

}  // namespace zqk
