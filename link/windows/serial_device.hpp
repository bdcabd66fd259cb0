#pragma once

#include <memory>
#include <string>

#include "link_error.hpp"
#include "wait_handle.hpp"
#include "windows_error.hpp"

namespace zqk {

// SystemSerialPort's part on Windows: the port's handle, opened for overlapped reads and writes,
// and the events that end them. No <windows.h> here: a HANDLE is kept as WaitHandle, void*.
struct SerialDevice {
    // GetLastError's.
    using ErrorCode = unsigned long;
    static LinkError Failure(LinkError::Kind kind, std::string subject, ErrorCode code) {
        return {kind, std::move(subject), 0, WindowsErrorMessage(code)};
    }

    bool IsOpen() const { return handle != nullptr; }

    WaitHandle handle = nullptr;
    WaitHandle readDone = nullptr;
    WaitHandle writeDone = nullptr;
    // Set when a byte comes, for the driver that waits for the port's input; the system's wait
    // that sets it (system_serial_port_windows.cpp).
    WaitHandle byteCame = nullptr;
    struct ByteWait;
    std::unique_ptr<ByteWait> byteWait;
};

}  // namespace zqk
