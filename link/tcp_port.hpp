#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "canceller.hpp"
#include "host_news.hpp"
#include "serial_port.hpp"
#include "tcp_port_system.hpp"

struct addrinfo;

namespace zqk {

// The instrument's line carried over TCP, as a serial-to-Ethernet converter carries it: one host
// at a time, bytes exactly as on the line. A second host is closed at once while one is served;
// when the host leaves, the port waits for the next.
class TcpPort final : public BufferedPort {
  public:
    // Listens on host:port (port 0 picks a free one). With idleLimit, a host that neither sends
    // nor reads for that long is closed, so that the next may have the line; a send to it never
    // waits past that. Throws LinkFailure naming the
    // address and the reason when it cannot. observer hears of hosts that come, go and are
    // turned away.
    TcpPort(const std::string& host, std::uint16_t port,
            std::optional<std::chrono::milliseconds> idleLimit = std::nullopt,
            HostObserver observer = {}, std::string scheme = "tcp");
    ~TcpPort() override;
    TcpPort(const TcpPort&) = delete;
    TcpPort& operator=(const TcpPort&) = delete;

    // Read is Gone only once cancelled: with no host, the wait is for one to come and send.
    // WaitForInput also takes hosts that come and closes those that go or stay idle too long
    // meanwhile.
    [[gnu::hot]] void WaitForInput() override;
    [[gnu::hot]] void SendBytes(std::span<const std::uint8_t> bytes) override;
    // The listener (unless it rests while out of descriptors) and the host's socket; due when
    // the host's idle time is up or taking hosts resumes.
    [[gnu::hot]] PortWaits Waits() override;
    // Writes what is held that the host takes, closes a host idle too long and takes hosts
    // again once it is time.
    [[gnu::hot]] void Serve() override;
    bool IsOpen() const override { return true; }
    // A host that leaves is normal here, never a lost line.
    std::optional<LinkError> Failure() const override { return failure_; }
    std::string Device() const override { return scheme_ + " " + address_; }
    [[gnu::hot]] std::uint64_t Session() const override { return hosts_; }

    // How long a port out of descriptors waits before it tries to take a host again.
    static constexpr std::chrono::milliseconds kAcceptRetry{500};

    bool HostConnected() const { return sockets_.HasClient(); }
    bool Cancelled() const { return PortCanceller().Cancelled(); }

    // For a protocol over the connection: Read and Consume of all that came at once.
    std::span<const std::uint8_t> RecvBytes(int timeoutMs);
    // Sends what the host is to have at once, without waiting: a host that does not take it
    // is not reading, and is closed. False when it was.
    bool SendNow(std::span<const std::uint8_t> bytes);

  private:
    using Clock = std::chrono::steady_clock;

    // Takes hosts that come and closes those that go or stay idle too long while it waits.
    [[gnu::hot]] Chunk::Status Fill(int timeoutMs, bool wakeable) override;
    // The addresses to listen on at host:port, for freeaddrinfo; throws LinkFailure naming
    // wanted when there are none.
    static addrinfo* ListenAddresses(const std::string& host, std::uint16_t port,
                                     const std::string& wanted);
    // Names the address the listener is bound to, as it is shown (host:port, [v6]:port).
    void NameBoundAddress();
    void AcceptOrRefuse();
    // Sends all of bytes to the host without waiting; false when the system took less.
    bool SendAtOnce(std::span<const std::uint8_t> bytes);
    // Writes what is held that the host takes now (POSIX).
    [[gnu::hot]] void Flush();
    void DropClient();
    // Frees the line of a host that has shown no sign of life (a byte sent, bytes read) for the
    // idle limit, saying so.
    void DropIdleClient();
    // True, as a sign of life, when the host has taken some of what it was sent since the last
    // look (POSIX).
    bool HostHasRead();
    // Says that bytes the host did not take in time were dropped.
    void SayDropped(std::size_t bytes);
    // Notes and says that bytes of a send were dropped (POSIX).
    void Dropped(std::size_t bytes);
    // When the host will have been idle too long; the end of time when it may be idle at will.
    [[gnu::hot]] Clock::time_point IdleDeadline() const;

    TcpSockets sockets_;
    std::uint64_t hosts_ = 0;
    std::optional<std::chrono::milliseconds> idleLimit_;
    HostObserver observer_;
    // When the host connected, last sent a byte or last took bytes it was sent.
    Clock::time_point heard_{};
    std::optional<LinkError> failure_;
    std::string address_;
    const std::string scheme_;
};

// Splits "[HOST:]PORT"; the host defaults to the loopback address. False when PORT is no number
// from 0 to 65535.
bool ParseTcpAddress(const std::string& text, std::string& host, std::uint16_t& port);

}  // namespace zqk
