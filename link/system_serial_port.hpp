#pragma once

#include <optional>
#include <span>
#include <string>

#include "serial_device.hpp"
#include "serial_port.hpp"

namespace zqk {

// The serial port of the system the program runs on: opened by its device (COMn's is
// ComDevice(n)) or attached to an open descriptor such as a pseudo-terminal's master end. Its
// waits never outlast their time-out, and Cancel and Wake end them at once. termios on POSIX;
// on Windows overlapped reads and writes of the COM port.
class SystemSerialPort final : public BufferedPort {
  public:
    SystemSerialPort();
    ~SystemSerialPort() override;
    SystemSerialPort(const SystemSerialPort&) = delete;
    SystemSerialPort& operator=(const SystemSerialPort&) = delete;

    // Opens the device at path for this program alone, switches RTS and DTR on and empties both
    // queues; messages call it name ("COM3"), and the device too when that differs.
    void Connect(const std::string& path, const std::string& name);
    // Takes ownership of an already open descriptor (on Windows, a C runtime one), then treats
    // it as Connect does.
    void Attach(int fd, const std::string& deviceName);
    void Config(int baud, int bits, char parity, int stop, bool softflow, bool hardflow);

    // Waits, then reads (Windows) or notes that the port is readable (POSIX), so that the Read
    // after it has its bytes at once.
    [[gnu::hot]] void WaitForInput() override;
    [[gnu::hot]] void SendBytes(std::span<const std::uint8_t> bytes) override;
    // Readable always, writable while bytes are held; due when a held byte is to be dropped.
    [[gnu::hot]] PortWaits Waits() override;
    // Writes what is held that the line takes.
    [[gnu::hot]] void Serve() override;

    bool IsOpen() const override { return system_.IsOpen(); }
    std::optional<LinkError> Failure() const override { return failure_; }
    // Set by Config when a real port did not take the line settings.
    std::optional<LinkError> Warning() const override { return warning_; }
    // The device that Connect opened.
    std::string Device() const override { return device_; }

    // COMn's device, n from 1: /dev/ttyS(n-1) on POSIX, COMn on Windows.
    static std::string ComDevice(int number);
    // The device that Connect opens for a path: on Windows \\.\COMn for "COMn" (which COM10 and
    // above need); anything else as it is.
    static std::string DeviceForName(const std::string& name);

  private:
    [[gnu::hot]] Chunk::Status Fill(int timeoutMs, bool wakeable) override;
    // Notes the failure, naming the port; a line that is gone stays gone until bytes come again,
    // whatever else fails meanwhile.
    void Fail(LinkError::Kind kind, SerialDevice::ErrorCode code);
    // Warns that the port kept settings of its own in place of these.
    void WarnSettingsNotTaken(int baud, int bits, char parity, int stop);
    void Prepare();
    void Close();

    SerialDevice system_;
    // Descriptors opened or attached so far.
    std::uint64_t opened_ = 0;
    std::optional<LinkError> failure_;
    std::optional<LinkError> warning_;
    // As the user named it ("COM3") and as opened ("/dev/ttyS2").
    std::string name_;
    std::string device_;
};

}  // namespace zqk
