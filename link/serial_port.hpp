#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "canceller.hpp"
#include "link_error.hpp"

namespace zqk {

// What the device link needs of a serial line. The real port and the tests' scripted line
// both provide it.
class SerialPort {
  public:
    virtual ~SerialPort() = default;

    // The next byte in arrival order. Returns 0 when nothing arrives within timeoutMs, when the
    // byte received is 0, at once when the port is not open, cancelled or reports an error.
    virtual std::uint8_t RecvByte(int timeoutMs) = 0;
    // The next byte, waiting for periods of timeoutMs until misses reaches maxMisses: each
    // period that passes without a byte counts a miss, as does a 0 from RecvByte. Returns the
    // byte, or 0 with misses at maxMisses. This one asks RecvByte for one period at a time; a
    // port on real time may wait for all of them at once (RecvByteWaitingAtOnce).
    virtual std::uint8_t RecvByteWithin(int timeoutMs, int& misses, int maxMisses);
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
    // The last failure; empty when there was none. Kind Lost while the other end of the line is
    // gone (device unplugged, peer closed), until bytes come again.
    virtual std::optional<LinkError> Failure() const = 0;
    // Settings the port would not take; it is used as it is.
    virtual std::optional<LinkError> Warning() const { return std::nullopt; }
    // What the port serves, as a user names it: a device path, "tcp HOST:PORT".
    virtual std::string Device() const = 0;
    // Counts the hosts that have taken the line, on a port where they come and go as
    // connections (TCP). A new one's bytes start a new line, as on a new cable.
    virtual std::uint64_t Session() const { return 0; }
    // True while RecvByte has bytes already read from the system to give.
    virtual bool HasBufferedBytes() const { return false; }
    // Waits with no time-out until bytes come, the line fails, Cancel or Wake, so that a silent
    // line costs no wake-ups. A port that cannot wait so returns at once; its reader then reads
    // on time, as ever.
    virtual void WaitForInput() {}
    // Ends a WaitForInput now or, when none runs, the next one at once; safe from any thread.
    virtual void Wake() {}

    bool LineLost() const {
        auto failure = Failure();
        return failure && failure->kind == LinkError::Kind::Lost;
    }

    // Called on the sending thread when a send has to wait for the line (the other end holds
    // it off, or its buffers are full), before that wait: whoever holds news back until the
    // bytes are out can tell it now. A port that wraps another passes it on.
    virtual void SetStallNotice(std::function<void()> notice) { stallNotice_ = std::move(notice); }

  protected:
    void Stalled() const {
        if (stallNotice_) stallNotice_();
    }
    // RecvByteWithin in one wait for all the periods left, counting those that passed on the
    // steady clock: a silent line then wakes once a line's time-out, not once a period.
    std::uint8_t RecvByteWaitingAtOnce(int timeoutMs, int& misses, int maxMisses);

  private:
    std::function<void()> stallNotice_;
};

// The serial port, on POSIX termios: opened by name ("COMn" is /dev/ttyS(n-1), anything else a
// device path) or attached to an open descriptor such as a pseudo-terminal's master end. Its
// waits never outlast their time-out and Cancel ends them at once.
class TermiosPort final : public SerialPort {
  public:
    TermiosPort();
    ~TermiosPort() override;
    TermiosPort(const TermiosPort&) = delete;
    TermiosPort& operator=(const TermiosPort&) = delete;

    // How long one byte may wait for the line to take it before it is dropped.
    int DeadlockTimeout = 30000;

    // Opens the device exclusively, switches RTS and DTR on and empties both queues.
    void Connect(const std::string& name);
    // Takes ownership of an already open descriptor, then treats it as Connect does.
    void Attach(int fd, const std::string& deviceName);
    void Config(int baud, int bits, char parity, int stop, bool softflow, bool hardflow);

    std::uint8_t RecvByte(int timeoutMs) override;
    std::uint8_t RecvByteWithin(int timeoutMs, int& misses, int maxMisses) override {
        return RecvByteWaitingAtOnce(timeoutMs, misses, maxMisses);
    }
    bool HasBufferedBytes() const override { return inPos_ < inLen_; }
    void WaitForInput() override;
    void Wake() override { waker_.Wake(); }
    void SendBytes(std::span<const std::uint8_t> bytes) override;
    void Cancel() override { canceller_.Cancel(); }

    bool IsOpen() const override { return fd_ >= 0; }
    std::optional<LinkError> Failure() const override { return failure_; }
    // Set by Config when a real port did not take the line settings.
    std::optional<LinkError> Warning() const override { return warning_; }
    // The device path that Connect opened.
    std::string Device() const override { return device_; }
    bool IsPseudoTerminal() const { return isPty_; }

    static std::string DeviceForName(const std::string& name);

  private:
    void Fail(LinkError::Kind kind, int err);
    void Prepare();
    void Close();
    Canceller::Result Wait(short events, int timeoutMs);

    int fd_ = -1;
    Canceller canceller_;
    Waker waker_;
    std::optional<LinkError> failure_;
    std::optional<LinkError> warning_;
    bool isPty_ = false;
    // As the user named it ("COM3") and as opened ("/dev/ttyS2").
    std::string name_;
    std::string device_;
    std::array<std::uint8_t, 4096> in_{};
    std::size_t inPos_ = 0;
    std::size_t inLen_ = 0;
};

}  // namespace zqk
