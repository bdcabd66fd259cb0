#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canceller.hpp"
#include "host_line.hpp"
#include "host_news.hpp"
#include "pty.hpp"
#include "serial_port.hpp"

namespace zqk {

// The line on a pseudo-terminal, as a null-modem cable to the host would carry it. Only a host
// that has the slave open gets bytes: what is sent with none there is dropped, as on a line with
// nobody at its end. Each host starts afresh (the framer sees a new session). A host run
// through `zqk3907-sim host` also tells its settings and its RTS and DTR over a side channel
// that this port announces: its RTS is the instrument's CTS, so while it holds RTS off each
// byte waits up to DeadlockTimeout and is then dropped.
//
// Threads: the poll loop's thread reads and sends; a thread of its own serves the side channel.
class PtyLinePort final : public SerialPort {
  public:
    // Serves pty, which must outlive the port, over inner, the port on its master end. A side
    // channel that cannot be announced is a Warning.
    // A host whose settings differ gets what two such UARTs would make of the bytes, unless
    // lenient; the difference is told once either way.
    PtyLinePort(PseudoTerminal& pty, std::unique_ptr<SerialPort> inner, HostObserver observer,
                bool lenient = false);
    ~PtyLinePort() override;
    PtyLinePort(const PtyLinePort&) = delete;
    PtyLinePort& operator=(const PtyLinePort&) = delete;

    std::uint8_t RecvByte(int timeoutMs) override;
    std::uint8_t RecvByteWithin(int timeoutMs, int& misses, int maxMisses) override {
        return RecvByteWaitingAtOnce(timeoutMs, misses, maxMisses);
    }
    void SendBytes(std::span<const std::uint8_t> bytes) override;
    void Cancel() override;
    void WaitForInput() override;
    void Wake() override { inner_->Wake(); }
    void SetStallNotice(std::function<void()> notice) override {
        SerialPort::SetStallNotice(notice);
        inner_->SetStallNotice(std::move(notice));
    }
    bool IsOpen() const override { return inner_->IsOpen(); }
    std::optional<LinkError> Failure() const override { return inner_->Failure(); }
    std::optional<LinkError> Warning() const override {
        return warning_ ? warning_ : inner_->Warning();
    }
    std::string Device() const override { return inner_->Device(); }
    std::uint64_t Session() const override;

    // How long one byte may wait for the host's RTS before it is dropped.
    void SetDeadlockTimeout(int ms);
    // The host's RTS and DTR, as the instrument's CTS and DSR; on without a host telling.
    bool HostRts() const;
    bool HostDtr() const;

  private:
    struct Client {
        int fd;
        std::string pending;
        std::optional<side::LineSettings> line;
    };

    void Announce();
    void Unannounce();
    void ServeSide();
    // Under mu_: takes the pseudo-terminal's news of hosts coming and going.
    void TakeHostChangesLocked();
    void Tell(const HostNews& news) const;
    // Under mu_: says once that bytes cross between lines set differently.
    void TellMismatchLocked();
    // False when the client broke the protocol and is to be dropped.
    bool Handle(Client& client, const std::string& message);

    PseudoTerminal& pty_;
    HostObserver observer_;
    std::unique_ptr<SerialPort> inner_;
    std::optional<LinkError> warning_;

    mutable std::mutex mu_;
    std::condition_variable rtsChanged_;
    bool hostHere_ = false;
    bool hereUntold_ = false;
    bool rts_ = true;
    bool dtr_ = true;
    bool cancelled_ = false;
    std::uint64_t session_ = 0;
    int deadlockTimeoutMs_ = 30000;
    HostLine line_;
    // What the instrument's UART made of the host's last frame, not yet read.
    std::deque<std::uint8_t> received_;

    // The side channel: its listener, where it is, and its clients.
    int dir_ = -1;
    int listener_ = -1;
    ino_t entryInode_ = 0;
    std::vector<Client> clients_;
    Canceller stopSide_;
    std::thread side_;
};

}  // namespace zqk
