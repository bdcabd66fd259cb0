#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "canceller.hpp"
#include "line_clock.hpp"
#include "link_error.hpp"

namespace zqk {

// What one read of a port found.
struct Chunk {
    enum class Status : std::uint8_t {
        // bytes holds what has arrived and is not yet consumed, oldest first: one byte or more,
        // a zero byte as any other.
        Bytes,
        // Nothing arrived within the time-out.
        TimedOut,
        // Nothing arrived: Wake cut the wait short, before its time-out ran out. A reader takes
        // it as a wait that timed out early, one that cost it no byte wait.
        Woken,
        // Nothing can arrive now, and the read came back at once: the port is not open, it was
        // cancelled, or the system reported a failure (Failure() says which). A later read may
        // find bytes again, as when a lost line comes back.
        Gone,
    };
    Status status = Status::TimedOut;
    // Empty unless status is Bytes.
    std::span<const std::uint8_t> bytes;

    bool HasBytes() const { return status == Status::Bytes; }
};

// What a driver waits for on a port's behalf between runs of the line's work (LineDriver), in
// place of the port's own waits.
struct PortWaits {
    // Readable: input (bytes, a failure, a host that comes) or news for the port. Handles the
    // port owns and keeps open until its Waits say otherwise; kNoWaitHandle where none.
    std::array<WaitHandle, 2> readable{kNoWaitHandle, kNoWaitHandle};
    // Waited for while the port holds bytes that the line has not taken yet.
    WaitHandle writable = kNoWaitHandle;
    // When Serve has work of the port's own (a held byte's deadline, a paced byte's time, a
    // host's idle limit, taking hosts again); max() when none.
    LineClock::Clock::time_point due = LineClock::Clock::time_point::max();
    // Read gives bytes now, without a wait for the system.
    bool ready = false;
    // Bytes handed to SendBytes that the line has not taken yet.
    bool holding = false;
    // Changes whenever a handle above is closed or opened anew, which may bring back the same
    // number for another file.
    std::uint64_t epoch = 0;
};

// What the device link needs of a serial line. The real ports and the tests' scripted lines
// provide it: a port derives from BasicSerialPort, one that reads the system's bytes itself from
// BufferedPort, a port that wraps another from ForwardingPort. Every method is pure here, so that a
// method added builds nowhere until ForwardingPort passes it on. One thread reads and sends (the
// poll loop's); Cancel and Wake may come from any.
class SerialPort {
  public:
    virtual ~SerialPort() = default;

    // What has arrived and is not yet consumed: at once when the port already holds bytes,
    // otherwise waits at most timeoutMs (0: only looks) for some, or until Wake. The bytes stay the
    // port's: a later Read gives them again, first, until Consume takes them. They stay valid until
    // the reader's next call to the port.
    virtual Chunk Read(int timeoutMs) = 0;
    // Takes the first n bytes of the last Read's chunk (n no more than it held); the rest
    // begin the next one.
    virtual void Consume(std::size_t n) = 0;
    // True while Read has bytes already taken from the system to give without waiting.
    virtual bool HasBufferedBytes() const = 0;
    // Waits with no time-out until bytes come, the line fails, Cancel or Wake, so that a silent
    // line costs no wake-ups. A port that cannot wait so returns at once; its reader then reads
    // on time, as ever.
    virtual void WaitForInput() = 0;
    // Ends a WaitForInput or a Read's wait now (the Read then says Woken) or, when none runs,
    // the next one at once; safe from any thread. A Read that only looks leaves it for the next
    // wait.
    virtual void Wake() = 0;
    // What to wait for before the port has something to give or to do; asked after each run of
    // the line's work and each Serve.
    virtual PortWaits Waits() = 0;
    // Does, without waiting, what the port has due by now or what a wait of its Waits found:
    // writes what it holds that the line takes. Called by the driver, between runs.
    virtual void Serve() = 0;

    // Sends the bytes in order, returning once they are written or dropped (not open,
    // cancelled, or a byte blocked too long).
    virtual void SendBytes(std::span<const std::uint8_t> bytes) = 0;
    void SendByte(std::uint8_t byte) { SendBytes(std::span(&byte, 1)); }
    // Cuts every wait short, now and from then on; safe from any thread.
    virtual void Cancel() = 0;

    virtual bool IsOpen() const = 0;
    // The last failure; empty when there was none. Kind Lost while the other end of the line is
    // gone (device unplugged, peer closed), until bytes come again.
    virtual std::optional<LinkError> Failure() const = 0;
    // Settings the port would not take; it is used as it is.
    virtual std::optional<LinkError> Warning() const = 0;
    // What the port serves, as a user names it: a device path, "tcp HOST:PORT".
    virtual std::string Device() const = 0;
    // Counts the hosts that have taken the line, on a port where they come and go (TCP, a
    // pseudo-terminal). A new one's bytes start a new line, as on a new cable.
    virtual std::uint64_t Session() const = 0;
    // Called on the sending thread when a send has to wait for the line (the other end holds
    // it off, or its buffers are full), before that wait: whoever holds news back until the
    // bytes are out can tell it now.
    virtual void SetStallNotice(std::function<void()> notice) = 0;
    // The instrument's modem lines as the host reads them (CTS, DSR, CD): off while it is
    // switched off, on again (as they are at the start) when it is on. Where the port carries
    // none to a host, nothing happens.
    virtual void SetLinesOn(bool) {}

    bool LineLost() const {
        auto failure = Failure();
        return failure && failure->kind == LinkError::Kind::Lost;
    }
};

// What most ports do where they have nothing of their own to do.
class BasicSerialPort : public SerialPort {
  public:
    bool HasBufferedBytes() const override { return false; }
    void WaitForInput() override {}
    void Wake() override {}
    // Nothing to wait on: the driver runs the work at the time it asks for, and when poked.
    PortWaits Waits() override { return {.ready = HasBufferedBytes()}; }
    void Serve() override {}
    std::optional<LinkError> Warning() const override { return std::nullopt; }
    std::uint64_t Session() const override { return 0; }
    void SetStallNotice(std::function<void()> notice) override { stallNotice_ = std::move(notice); }

  protected:
    void Stalled() const {
        if (stallNotice_) stallNotice_();
    }
    // For a write that tells of its own stall: the notice as it is, not one wrapped anew each
    // write.
    const std::function<void()>& StallNotice() const { return stallNotice_; }

  private:
    std::function<void()> stallNotice_;
};

// A port that wraps another and passes every call on to it: a wrapper overrides only what it
// changes.
class ForwardingPort : public SerialPort {
  public:
    explicit ForwardingPort(std::unique_ptr<SerialPort> inner) : inner_(std::move(inner)) {}

    [[gnu::hot]] Chunk Read(int timeoutMs) override { return inner_->Read(timeoutMs); }
    [[gnu::hot]] void Consume(std::size_t n) override { inner_->Consume(n); }
    [[gnu::hot]] bool HasBufferedBytes() const override { return inner_->HasBufferedBytes(); }
    [[gnu::hot]] void WaitForInput() override { inner_->WaitForInput(); }
    void Wake() override { inner_->Wake(); }
    [[gnu::hot]] PortWaits Waits() override { return inner_->Waits(); }
    [[gnu::hot]] void Serve() override { inner_->Serve(); }
    [[gnu::hot]] void SendBytes(std::span<const std::uint8_t> bytes) override {
        inner_->SendBytes(bytes);
    }
    void Cancel() override { inner_->Cancel(); }
    bool IsOpen() const override { return inner_->IsOpen(); }
    std::optional<LinkError> Failure() const override { return inner_->Failure(); }
    std::optional<LinkError> Warning() const override { return inner_->Warning(); }
    std::string Device() const override { return inner_->Device(); }
    [[gnu::hot]] std::uint64_t Session() const override { return inner_->Session(); }
    void SetStallNotice(std::function<void()> notice) override {
        inner_->SetStallNotice(std::move(notice));
    }
    void SetLinesOn(bool on) override { inner_->SetLinesOn(on); }

  protected:
    SerialPort& Inner() const { return *inner_; }

  private:
    std::unique_ptr<SerialPort> inner_;
};

// A port that reads the system's bytes into a buffer of its own, gives them out as Read's chunk
// until they are consumed, and waits for them itself, on waits that Cancel and Wake end.
class BufferedPort : public BasicSerialPort {
  public:
    // How long one byte may wait for the line to take it before it is dropped.
    int DeadlockTimeout = 30000;

    // What is held, or what Fill brings within timeoutMs.
    [[gnu::hot]] Chunk Read(int timeoutMs) override;
    [[gnu::hot]] void Consume(std::size_t n) override { inPos_ += n; }
    [[gnu::hot]] bool HasBufferedBytes() const override { return inPos_ < inLen_; }
    void Wake() override { waker_.Wake(); }
    void Cancel() override { canceller_.Cancel(); }

  protected:
    // Reads what the system has into Buffer(), saying how much by Took, waiting at most
    // timeoutMs (forever when negative) for the first byte: Bytes when some came; TimedOut when
    // none did in time; Woken at once on Wake if wakeable; Gone when none can come now (not
    // open, cancelled, or a failure).
    [[gnu::hot]] virtual Chunk::Status Fill(int timeoutMs, bool wakeable) = 0;
    std::span<std::uint8_t> Buffer() { return *in_; }
    // The first n bytes of Buffer() came: they are what Read gives now.
    void Took(std::size_t n) {
        inPos_ = 0;
        inLen_ = n;
    }
    // Drops what is held, as a new host or a reopened port must not read it.
    void DropHeld() { inPos_ = inLen_ = 0; }
    // Whether Read may give bytes without a wait: held ones, or more that the system kept when
    // the last fill took all the buffer holds.
    bool MayGiveAtOnce() const { return HasBufferedBytes() || inLen_ == in_->size(); }
    // What every wait of the port waits on beside the system's own.
    Canceller& PortCanceller() { return canceller_; }
    Waker& PortWaker() { return waker_; }
    const Canceller& PortCanceller() const { return canceller_; }

  private:
    Canceller canceller_;
    Waker waker_;
    std::size_t inPos_ = 0;
    std::size_t inLen_ = 0;
    // Apart from the port and left unset: only what a fill wrote is read, so a quiet line
    // touches none of its pages and a short read at most the one it starts on.
    std::unique_ptr<std::array<std::uint8_t, 4096>> in_{new std::array<std::uint8_t, 4096>};
};

}  // namespace zqk
