#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_line.hpp"
#include "host_news.hpp"
#include "serial_port.hpp"
#include "tcp_port.hpp"
#include "telnet_com_port.hpp"

namespace zqk {

// The instrument's line over TCP with the Telnet COM Port Control Option (RFC 2217), as a
// network serial server carries it: the host sets its line, RTS and DTR, and reads CTS, DSR and
// CD. One host at a time, as on TcpPort. Its settings meet the instrument's as a null-modem
// cable would make them meet (HostLine); its RTS, or a FLOWCONTROL-SUSPEND, holds the
// instrument's bytes back as its CTS would, each up to DeadlockTimeout. A host that speaks no
// Telnet is served raw bytes, as on TcpPort.
//
// Threads: one, the poll loop's, reads and sends.
class Rfc2217Port final : public BasicSerialPort {
  public:
    // Listens as TcpPort does, and throws as it does.
    Rfc2217Port(const std::string& host, std::uint16_t port,
                std::optional<std::chrono::milliseconds> idleLimit, HostObserver observer,
                bool lenient = false);
    // The host sees CTS, DSR and CD fall before the line closes.
    ~Rfc2217Port() override;
    Rfc2217Port(const Rfc2217Port&) = delete;
    Rfc2217Port& operator=(const Rfc2217Port&) = delete;

    // How long one byte may wait for the host's RTS, or for the host to take it, before it is
    // dropped.
    void SetDeadlockTimeout(int ms);
    Chunk Read(int timeoutMs) override;
    void Consume(std::size_t n) override;
    bool HasBufferedBytes() const override { return Unread() > 0; }
    void SendBytes(std::span<const std::uint8_t> bytes) override;
    void Cancel() override { tcp_.Cancel(); }
    void WaitForInput() override {
        if (!HasBufferedBytes()) tcp_.WaitForInput();
    }
    void Wake() override { tcp_.Wake(); }
    // The connection's, and the time of a byte held for the host's RTS.
    PortWaits Waits() override;
    // Passes on what is held once the host lets it come.
    void Serve() override;
    void SetStallNotice(std::function<void()> notice) override {
        tcp_.SetStallNotice(std::move(notice));
    }
    bool IsOpen() const override { return true; }
    // Notified to the host at once, and what a host that comes meanwhile finds.
    void SetLinesOn(bool on) override;
    std::optional<LinkError> Failure() const override { return tcp_.Failure(); }
    std::string Device() const override { return tcp_.Device(); }
    std::uint64_t Session() const override { return tcp_.Session(); }

  private:
    using Clock = std::chrono::steady_clock;

    // Reads what the host sent within timeoutMs and takes it; how the read of the connection
    // ended (Bytes also when they were Telnet alone).
    Chunk::Status Pump(int timeoutMs);
    // A new host: a new Telnet session and a line with nothing known of it.
    void Begin();
    void Tell(const HostNews& news) const;
    void TellLineSet();
    void TellMismatch();
    std::size_t Unread() const { return received_.size() - taken_; }
    // The host lets bytes come: its RTS is on and it has not suspended the flow.
    bool HostReady() const { return telnet_.Rts() && !telnet_.Suspended(); }
    // Passes on what is held as far as the host lets it, dropping a byte held off too long.
    void Release();

    HostObserver observer_;
    TcpPort tcp_;
    HostLine line_;
    TelnetComPort telnet_;
    std::uint64_t session_ = 0;
    int deadlockTimeoutMs_ = 30000;
    bool linesOn_ = true;
    std::optional<side::LineSettings> told_;
    // What the instrument's UART made of the host's bytes, not yet read, from taken_ on:
    // kReceiverHolds at most, the newest.
    std::vector<std::uint8_t> received_;
    std::size_t taken_ = 0;
    // Bytes consumed since the connection was last looked at.
    std::size_t unlooked_ = 0;
    // Bytes for the host, as its line has them, held while it holds its RTS off, from heldAt_
    // on; the first is dropped at heldUntil_.
    std::vector<std::uint8_t> held_;
    std::size_t heldAt_ = 0;
    Clock::time_point heldUntil_ = Clock::time_point::max();
    // The session the held bytes are for.
    std::uint64_t heldFor_ = 0;
};

}  // namespace zqk
