#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canceller.hpp"
#include "host_line.hpp"
#include "host_news.hpp"
#include "host_side.hpp"
#include "pty.hpp"
#include "serial_port.hpp"

namespace zqk {

// The line on a pseudo-terminal, as a null-modem cable to the host would carry it. Only a host
// that has the slave open gets bytes: what is sent with none there is dropped, as on a line with
// nobody at its end. Each host starts afresh (the framer sees a new session). A host run
// through `zqk3907-sim host` also tells its settings and its RTS and DTR over a side channel
// (the pseudo-terminal's): its RTS is the instrument's CTS, so while it holds RTS off each
// byte waits up to DeadlockTimeout and is then dropped. News of the host is told in its place
// among the host's bytes: its coming before the first it wrote, its settings between the lines
// it wrote before and after setting them, its going after the last it wrote, each as soon as
// the line's reading reaches it. What is untold when the port ends is told then.
//
// Threads: the poll loop's thread reads and sends; the side channel's thread tells what it learns.
class PtyLinePort final : public BasicSerialPort, private HostSink {
  public:
    // Serves pty, which must outlive the port, over inner, the port on its master end. A side
    // channel that cannot be announced, or hosts that cannot be seen, are a Warning.
    // A host whose settings differ gets what two such UARTs would make of the bytes, unless
    // lenient; the difference is told once either way.
    PtyLinePort(PseudoTerminal& pty, std::unique_ptr<SerialPort> inner, HostObserver observer,
                bool lenient = false);
    ~PtyLinePort() override;
    PtyLinePort(const PtyLinePort&) = delete;
    PtyLinePort& operator=(const PtyLinePort&) = delete;

    [[gnu::hot]] Chunk Read(int timeoutMs) override;
    [[gnu::hot]] void Consume(std::size_t n) override;
    [[gnu::hot]] bool HasBufferedBytes() const override {
        return taken_ < received_.size() || aheadAt_ < ahead_.size() || inner_->HasBufferedBytes();
    }
    [[gnu::hot]] void SendBytes(std::span<const std::uint8_t> bytes) override;
    void Cancel() override;
    [[gnu::hot]] void WaitForInput() override;
    void Wake() override;
    // The inner port's, and news of the host to place.
    [[gnu::hot]] PortWaits Waits() override;
    [[gnu::hot]] void Serve() override;
    void SetStallNotice(std::function<void()> notice) override {
        BasicSerialPort::SetStallNotice(notice);
        inner_->SetStallNotice(std::move(notice));
    }
    bool IsOpen() const override { return inner_->IsOpen(); }
    void SetLinesOn(bool on) override { side_.SetLinesOn(on); }
    std::optional<LinkError> Failure() const override { return inner_->Failure(); }
    std::optional<LinkError> Warning() const override {
        auto warning = side_.Warning();
        return warning ? warning : inner_->Warning();
    }
    std::string Device() const override { return inner_->Device(); }
    [[gnu::hot]] std::uint64_t Session() const override;

    // How long one byte may wait for the host's RTS before it is dropped.
    void SetDeadlockTimeout(int ms);
    // The host's RTS and DTR, as the instrument's CTS and DSR; on without a host telling.
    bool HostRts() const;
    bool HostDtr() const;

  private:
    // News, and the count of the host's bytes after which it falls, once known.
    struct Untold {
        HostNews news;
        bool placed = false;
        std::uint64_t at = 0;
        // Told by the side channel, which waits to hear it placed.
        bool fromSide = false;
    };

    void HostChanged(bool here) override;
    void LineSet(const side::LineSettings& line) override;
    void ModemSet(bool rts, bool dtr) override;
    void Noted(const std::string& message) override;
    // Under mu_: queues news, and wakes the line's thread to place it.
    void QueueLocked(HostNews news, bool fromSide);
    // Under mu_, on the line's thread: places the news not yet placed. The host's bytes that
    // have come so far are read ahead for it, so that none is missed that the system still
    // holds.
    void PlaceLocked();
    // Under mu_: tells the news whose place the line's reading has reached, once the port has
    // begun to serve.
    [[gnu::hot]] void TellLocked();
    void Tell(const HostNews& news);
    // Under mu_: says once that bytes cross between lines set differently.
    [[gnu::hot]] void TellMismatchLocked();
    // The host's bytes as they came, read ahead or from the inner port, and taken from it.
    [[gnu::hot]] Chunk RawRead(int timeoutMs);
    // Waits for the host's bytes, at most timeoutMs; true when news came instead.
    bool AwaitBytesOrNews(int timeoutMs);
    [[gnu::hot]] void RawConsume(std::size_t n);
    // Under lock, on the line's thread: passes on what is held as far as the host's RTS lets
    // it, dropping a byte held off too long.
    void ReleaseLocked(std::unique_lock<std::mutex>& lock);
    // Whether a reply now has a host to reach: one is there and has not gone since.
    bool DeliverableLocked() const { return hostHere_ && goings_ == 0; }

    PseudoTerminal& pty_;
    HostSide& side_;
    HostObserver observer_;
    std::unique_ptr<SerialPort> inner_;

    mutable std::mutex mu_;
    // Set under mu_ as the side channel learns it; read without it where the poll thread only
    // asks whether to take news.
    std::atomic<bool> hostHere_ = false;
    bool rts_ = true;
    bool dtr_ = true;
    bool cancelled_ = false;
    bool started_ = false;
    // Ends a wait for the host's bytes to place news that came meanwhile, or for Wake.
    Waker newsWake_;
    // Wake asked for the read's wait to end; WaitForInput takes it from the inner port's.
    std::atomic<bool> woken_ = false;
    // Written under mu_, read without it: the framer asks for every chunk.
    std::atomic<std::uint64_t> session_ = 0;
    int deadlockTimeoutMs_ = 30000;
    HostLine line_;
    // A vector, as news is rare and an empty one takes no memory (a deque takes its first block).
    std::vector<Untold> untold_;
    std::size_t unplaced_ = 0;
    // Goings among the untold: the host of the bytes being read has gone.
    std::size_t goings_ = 0;
    // The reading thread's alone: the host's bytes handed on so far, those the inner port
    // holds of its last chunk, and those read ahead of it.
    std::uint64_t consumed_ = 0;
    // Where the last host told gone went.
    std::uint64_t goneAt_ = 0;
    std::size_t innerHeld_ = 0;
    std::vector<std::uint8_t> ahead_;
    std::size_t aheadAt_ = 0;
    // What the instrument's UART made of the host's last chunk, not yet read from taken_ on;
    // the reading thread's alone.
    std::vector<std::uint8_t> received_;
    std::size_t taken_ = 0;
    // Bytes for the host held while it holds its RTS off, from heldAt_ on; the first is dropped
    // at heldUntil_. The line's thread's alone.
    std::vector<std::uint8_t> held_;
    std::size_t heldAt_ = 0;
    std::chrono::steady_clock::time_point heldUntil_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace zqk
