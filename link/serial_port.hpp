#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "canceller.hpp"

namespace zqk {

// What the device link needs of a serial line. The real port and the tests' scripted line
// both provide it.
class SerialPort {
  public:
    virtual ~SerialPort() = default;

    // The next byte in arrival order. Returns 0 when nothing arrives within timeoutMs, when the
    // byte received is 0, at once when the port is not open, cancelled or reports an error.
    virtual std::uint8_t RecvByte(int timeoutMs) = 0;
    // A port overrides at least one of SendByte and SendBytes.
    // Returns once the byte is written, or dropped (not open, cancelled, or blocked too long).
    virtual void SendByte(std::uint8_t byte) { SendBytes(std::span(&byte, 1)); }
    // The same for a run of bytes, in order; a port may hand them to the system at once.
    virtual void SendBytes(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t byte : bytes) SendByte(byte);
    }
    // Cuts every wait short, now and from then on; safe from any thread.
    virtual void Cancel() = 0;

    virtual bool IsOpen() const = 0;
    // errno of the last failure, 0 when there was none.
    virtual int LastError() const = 0;
    // True while the other end of the line is gone (device unplugged, peer closed).
    virtual bool LineLost() const = 0;
};

// Turns an errno value into a message a user can act on.
std::string ErrorMessage(int err);

// The serial port, on POSIX termios: opened by name ("COMn" is /dev/ttyS(n-1), anything else a
// device path) or attached to an open descriptor such as a pseudo-terminal's master end.
class BlockSerial final : public SerialPort {
  public:
    BlockSerial();
    ~BlockSerial() override;
    BlockSerial(const BlockSerial&) = delete;
    BlockSerial& operator=(const BlockSerial&) = delete;

    // When true, failures of Connect and Config throw std::system_error.
    bool RaiseExcept = false;
    // How long one byte may wait for the line to take it before it is dropped.
    int DeadlockTimeout = 30000;

    // Opens the device exclusively, switches RTS and DTR on and empties both queues.
    void Connect(const std::string& name);
    // Takes ownership of an already open descriptor, then treats it as Connect does.
    void Attach(int fd, const std::string& deviceName);
    void Config(int baud, int bits, char parity, int stop, bool softflow, bool hardflow);

    std::uint8_t RecvByte(int timeoutMs) override;
    void SendBytes(std::span<const std::uint8_t> bytes) override;
    void Cancel() override { canceller_.Cancel(); }

    bool IsOpen() const override { return fd_ >= 0; }
    int LastError() const override { return lastError_; }
    bool LineLost() const override { return lineLost_; }

    // The device path that Connect opened.
    const std::string& Device() const { return device_; }
    // Set by Config when a real port did not take the line settings; it is then used as it is.
    const std::string& ConfigWarning() const { return configWarning_; }
    bool IsPseudoTerminal() const { return isPty_; }

    static std::string DeviceForName(const std::string& name);

  private:
    void Fail(int err);
    void Prepare();
    void Close();
    Canceller::Result Wait(short events, int timeoutMs);

    int fd_ = -1;
    Canceller canceller_;
    int lastError_ = 0;
    bool lineLost_ = false;
    bool isPty_ = false;
    std::string device_;
    std::string configWarning_;
    std::array<std::uint8_t, 4096> in_{};
    std::size_t inPos_ = 0;
    std::size_t inLen_ = 0;
};

}  // namespace zqk
