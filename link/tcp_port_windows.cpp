#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tcp_port.hpp"
#include "windows_error.hpp"

// Winsock's sockets are kept in the header's int fields: Windows hands out small handle values,
// and INVALID_SOCKET turns into -1 there as on POSIX.
namespace zqk {

// On POSIX, the descriptors kept for the waits; here each wait names its event handles, and the
// port keeps none.
class WaitSet {};

namespace {

SOCKET Sock(int fd) {
    return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(fd);
}

void StartWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// An event set while the socket has what events names (FD_ACCEPT, FD_READ, FD_CLOSE); the
// socket turns non-blocking.
WaitHandle Watch(int fd, long events) {
    WSAEVENT event = WSACreateEvent();
    if (event != WSA_INVALID_EVENT) WSAEventSelect(Sock(fd), event, events);
    return event;
}

}  // namespace

TcpPort::TcpPort(const std::string& host, std::uint16_t port,
                 std::optional<std::chrono::milliseconds> idleLimit, HostObserver observer,
                 std::string scheme)
    : idleLimit_(idleLimit), observer_(std::move(observer)), scheme_(std::move(scheme)) {
    StartWinsock();
    const std::string wanted = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        throw LinkFailure({LinkError::Kind::Listen, wanted, 0,
                           WindowsErrorMessage(static_cast<unsigned long>(rc))});
    }
    unsigned long err = 0;
    for (addrinfo* a = found; a && listener_ < 0; a = a->ai_next) {
        SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        // Not SO_REUSEADDR: on Windows it lets a second program take the same port.
        BOOL exclusive = TRUE;
        if (s != INVALID_SOCKET) {
            setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
        }
        // A long queue: a storm of hosts waits there to be turned away, rather than in the
        // system's retries of connections it had no room for.
        if (s != INVALID_SOCKET && ::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 &&
            ::listen(s, SOMAXCONN) == 0) {
            listener_ = static_cast<int>(s);
            break;
        }
        err = static_cast<unsigned long>(WSAGetLastError());
        if (s != INVALID_SOCKET) closesocket(s);
    }
    freeaddrinfo(found);
    if (listener_ < 0)
        throw LinkFailure({LinkError::Kind::Listen, wanted, 0, WindowsErrorMessage(err)});
    listenEvent_ = Watch(listener_, FD_ACCEPT);

    sockaddr_storage bound{};
    int len = sizeof bound;
    getsockname(Sock(listener_), reinterpret_cast<sockaddr*>(&bound), &len);
    char name[NI_MAXHOST], service[NI_MAXSERV];
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, name, sizeof name, service,
                sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    address_ = bound.ss_family == AF_INET6 ? "[" + std::string(name) + "]:" + service
                                           : std::string(name) + ":" + service;
}

TcpPort::~TcpPort() {
    DropClient();
    closesocket(Sock(listener_));
    WSACloseEvent(listenEvent_);
}

void TcpPort::DropClient() {
    if (client_ >= 0) {
        closesocket(Sock(client_));
        WSACloseEvent(clientEvent_);
        clientEvent_ = nullptr;
        if (observer_) observer_({HostNews::Kind::Detached});
    }
    client_ = -1;
    clientClosed_ = false;
    inPos_ = inLen_ = 0;
}

namespace {

// True when the host at s has closed its end and all it sent has been read.
bool Left(SOCKET s) {
    char byte = 0;
    const int n = ::recv(s, &byte, 1, MSG_PEEK);
    return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace

void TcpPort::AcceptOrRefuse() {
    // Every host that is waiting: Wine signals the listener again only for the next to come.
    for (;;) {
        SOCKET s = ::accept(Sock(listener_), nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        // The one served may have left without its close being told yet: the new one is then
        // served, not refused.
        if (client_ >= 0 && Left(Sock(client_))) DropClient();
        if (client_ >= 0) {
            // One host at a time; turned away at once (a reset), which costs nothing to wait for.
            linger now{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
            closesocket(s);
            if (observer_) observer_({HostNews::Kind::Refused});
            continue;
        }
        BOOL one = TRUE;
        // Each byte leaves when written, as on the serial line.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        client_ = static_cast<int>(s);
        clientEvent_ = Watch(client_, FD_READ | FD_CLOSE);
        ++hosts_;
        heard_ = Clock::now();
        if (observer_) observer_({HostNews::Kind::Attached});
    }
}

bool TcpPort::SendNow(std::span<const std::uint8_t> bytes) {
    if (client_ < 0) return false;
    const int n = ::send(Sock(client_), reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0);
    if (n == static_cast<int>(bytes.size())) return true;
    DropClient();
    return false;
}

Chunk::Status TcpPort::Fill(int timeoutMs, bool wakeable) {
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (inPos_ == inLen_) {
        if (Clock::now() >= IdleDeadline()) DropIdleClient();
        // A host that has closed its end is told once: what it left is read without waiting.
        if (!clientClosed_) {
            WaitHandle handles[3];
            std::size_t count = 0;
            handles[count++] = listenEvent_;
            if (client_ >= 0) handles[count++] = clientEvent_;
            const std::size_t wake = wakeable ? count : SIZE_MAX;
            if (wakeable) handles[count++] = waker_.Handle();
            const auto until = std::min(deadline, IdleDeadline());
            int waitMs = -1;
            if (until != Clock::time_point::max()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
                waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
            }
            std::size_t which = 0;
            const auto waited = canceller_.Wait(std::span(handles, count), waitMs, &which);
            if (waited == Canceller::Result::Cancelled) return Chunk::Status::Gone;
            if (waited == Canceller::Result::Ready && which == wake) {
                waker_.Take();
                return Chunk::Status::TimedOut;
            }
            if (waited == Canceller::Result::TimedOut) {
                if (Clock::now() >= deadline) return Chunk::Status::TimedOut;
                continue;  // the host's idle time is up
            }
        }
        // The host that leaves is seen before the one that comes, so a quick reconnect is served.
        if (client_ >= 0) {
            WSANETWORKEVENTS news{};
            // Taken before the read: what comes after it sets the event again.
            if (!clientClosed_ && WSAEnumNetworkEvents(Sock(client_), clientEvent_, &news) == 0 &&
                (news.lNetworkEvents & FD_CLOSE)) {
                clientClosed_ = true;
            }
            const int n = ::recv(Sock(client_), reinterpret_cast<char*>(in_.data()),
                                 static_cast<int>(in_.size()), 0);
            if (n > 0) {
                inPos_ = 0;
                inLen_ = static_cast<std::size_t>(n);
                heard_ = Clock::now();
            } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
                DropClient();
            }
        }
        // A host that has closed its end is leaving: its last bytes are read before the next
        // host is taken, rather than that one refused.
        if (!clientClosed_ && WaitForSingleObject(listenEvent_, 0) == WAIT_OBJECT_0) {
            WSANETWORKEVENTS news{};
            WSAEnumNetworkEvents(Sock(listener_), listenEvent_, &news);
            if (news.lNetworkEvents & FD_ACCEPT) AcceptOrRefuse();
        }
    }
    return Chunk::Status::Bytes;
}

void TcpPort::SendBytes(std::span<const std::uint8_t> bytes) {
    if (client_ < 0) return;
    bool told = false;
    unsigned long err = 0;
    std::size_t dropped = 0;
    while (!bytes.empty() && err == 0) {
        const int n = ::send(Sock(client_), reinterpret_cast<const char*>(bytes.data()),
                             static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            err = static_cast<unsigned long>(WSAGetLastError());
            break;
        }
        if (!std::exchange(told, true)) Stalled();
        // The host holds the line off: wait for room a little at a time, so that Cancel is
        // seen; a byte that finds none within the time-out is dropped, as on a serial line, and
        // a host idle past its limit is closed.
        const auto giveUp = Clock::now() + std::chrono::milliseconds(DeadlockTimeout);
        for (;;) {
            if (canceller_.Cancelled()) {
                err = ERROR_OPERATION_ABORTED;
                break;
            }
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(Sock(client_), &writable);
            timeval step{0, 20000};
            if (select(0, nullptr, &writable, nullptr, &step) > 0) {
                heard_ = Clock::now();  // room again: the host has read
                break;
            }
            if (Clock::now() >= IdleDeadline()) {
                if (dropped > 0) SayDropped(dropped);
                DropIdleClient();
                return;
            }
            if (Clock::now() >= giveUp) {
                bytes = bytes.subspan(1);
                ++dropped;
                failure_ = LinkError{LinkError::Kind::Write, Device(), 0,
                                     WindowsErrorMessage(WSAETIMEDOUT)};
                break;
            }
        }
    }
    if (dropped > 0) SayDropped(dropped);
    if (err == 0) return;
    failure_ = LinkError{LinkError::Kind::Write, Device(), 0, WindowsErrorMessage(err)};
    // A host that is gone makes room for the next.
    if (err != ERROR_OPERATION_ABORTED) DropClient();
}

}  // namespace zqk
