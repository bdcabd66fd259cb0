/*
 * Turns address text into a listening address and back, and keeps the rules for when a host loses
 * the line. ListenAddresses supplies the candidates the constructor tries, and NameBoundAddress
 * then records the one that was bound. IdleDeadline derives the idle limit's end from heard_,
 * which the socket code moves forward at each sign of life. Reading and waiting both rest on the
 * buffered port and Fill.
 */
#include "tcp_port.hpp"

#include <charconv>

#include "sockets.hpp"

// What TcpPort does alike on every system; the sockets are in tcp_port_posix.cpp and
// tcp_port_windows.cpp.

namespace zqk {

// Splits at the last colon, so "[::1]:5000" gives host "::1" and port 5000, while "5000" alone
// gives 127.0.0.1. An empty host, as in ":5000", is refused. On failure host may already be
// overwritten; port is not.
bool ParseTcpAddress(const std::string& text, std::string& host, std::uint16_t& port) {
    auto colon = text.rfind(':');
    host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit, so the end check is what rejects "80x".
    if (host.empty() || digits.empty() || err != std::errc() ||
        end != digits.data() + digits.size() || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

addrinfo* TcpPort::ListenAddresses(const std::string& host, std::uint16_t port,
                                   const std::string& wanted) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        throw LinkFailure({LinkError::Kind::Listen, wanted, 0, AddressLookupError(rc)});
    }
    return found;
}

void TcpPort::NameBoundAddress() {
    sockaddr_storage bound{};
    SocketLength len = sizeof bound;
    // Asked of the socket itself, since port 0 becomes a real number only once bound.
    getsockname(sockets_.listener, reinterpret_cast<sockaddr*>(&bound), &len);
    char name[NI_MAXHOST], service[NI_MAXSERV];
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, name, sizeof name, service,
                sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    address_ = bound.ss_family == AF_INET6 ? "[" + std::string(name) + "]:" + service
                                           : std::string(name) + ":" + service;
}

TcpPort::Clock::time_point TcpPort::IdleDeadline() const {
    // The greatest time point stands for no deadline, so callers can compare it or take a minimum
    // without a special case.
    return sockets_.HasClient() && idleLimit_ ? heard_ + *idleLimit_ : Clock::time_point::max();
}

std::span<const std::uint8_t> TcpPort::RecvBytes(int timeoutMs) {
    const Chunk chunk = Read(timeoutMs);
    Consume(chunk.bytes.size());
    return chunk.bytes;
}

bool TcpPort::SendNow(std::span<const std::uint8_t> bytes) {
    if (!sockets_.HasClient()) return false;
    if (SendAtOnce(bytes)) return true;
    // Part of bytes may already have gone out, so the connection cannot carry on with a whole
    // message.
    DropClient();
    return false;
}

void TcpPort::DropIdleClient() {
    if (observer_) {
        // Needs idleLimit_ set; 1500 ms is shown as "1.5".
        const auto seconds = std::chrono::duration<double>(*idleLimit_).count();
        char limit[32];
        const auto end = std::to_chars(limit, limit + sizeof limit, seconds).ptr;
        observer_({HostNews::Kind::Notice,
                   {},
                   Device() + ": the host neither sent nor read for " + std::string(limit, end) +
                       " s (--tcp-idle): closed, so that the next may have the line"});
    }
    DropClient();
}

void TcpPort::SayDropped(std::size_t bytes) {
    if (observer_) {
        observer_({HostNews::Kind::Notice,
                   {},
                   Device() + ": " + std::to_string(bytes) + " byte" + (bytes == 1 ? "" : "s") +
                       " dropped: the host took none for " + std::to_string(DeadlockTimeout) +
                       " ms"});
    }
}

void TcpPort::WaitForInput() {
    if (!HasBufferedBytes()) Fill(-1, true);
}

}  // namespace zqk
