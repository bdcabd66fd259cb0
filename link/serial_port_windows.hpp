#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "canceller.hpp"
#include "serial_port.hpp"

namespace zqk {

// The serial port on Win32: opened by name ("COMn", also above COM9, or a path such as
// \\.\COM12) for overlapped reads and writes, so that Cancel and Wake end every wait at once.
// Its waits never outlast their time-out.
class Win32SerialPort final : public BasicSerialPort {
  public:
    Win32SerialPort();
    ~Win32SerialPort() override;
    Win32SerialPort(const Win32SerialPort&) = delete;
    Win32SerialPort& operator=(const Win32SerialPort&) = delete;

    // How long a run of bytes may wait for the line to take it before the rest is dropped.
    int DeadlockTimeout = 30000;

    // Opens the device for this process alone, switches RTS and DTR on and empties both queues.
    void Connect(const std::string& path, const std::string& name);
    // Takes ownership of an open C runtime descriptor of a port, then treats it as Connect does.
    void Attach(int fd, const std::string& deviceName);
    void Config(int baud, int bits, char parity, int stop, bool softflow, bool hardflow);

    Chunk Read(int timeoutMs) override;
    void Consume(std::size_t n) override { inPos_ += n; }
    bool HasBufferedBytes() const override { return inPos_ < inLen_; }
    void WaitForInput() override;
    void Wake() override { waker_.Wake(); }
    void SendBytes(std::span<const std::uint8_t> bytes) override;
    void Cancel() override { canceller_.Cancel(); }

    bool IsOpen() const override { return handle_ != nullptr; }
    std::optional<LinkError> Failure() const override { return failure_; }
    std::optional<LinkError> Warning() const override { return warning_; }
    std::string Device() const override { return device_; }

    // "COMn" as Windows opens it (\\.\COMn, which COM10 and above need); anything else as it is.
    static std::string DeviceForName(const std::string& name);
    // COMn's device, n from 1: COMn, opened as DeviceForName says.
    static std::string ComDevice(int number) { return "COM" + std::to_string(number); }

  private:
    void Fail(LinkError::Kind kind, unsigned long code);
    void Prepare();
    void Close();
    // Reads what has come, waiting up to timeoutMs for the first byte: Bytes when some came,
    // TimedOut when none did in time (or, if wakeable, on Wake), Gone on Cancel or a failure.
    Chunk::Status Fill(int timeoutMs, bool wakeable);

    WaitHandle handle_ = nullptr;
    WaitHandle readDone_ = nullptr;
    WaitHandle writeDone_ = nullptr;
    Canceller canceller_;
    Waker waker_;
    std::optional<LinkError> failure_;
    std::optional<LinkError> warning_;
    std::string name_;
    std::string device_;
    std::array<std::uint8_t, 4096> in_{};
    std::size_t inPos_ = 0;
    std::size_t inLen_ = 0;
};

}  // namespace zqk
