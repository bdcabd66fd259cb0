#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tcp_port.hpp"
#include "windows_error.hpp"

namespace zqk {

static_assert(std::is_same_v<TcpSockets::Socket, SOCKET> && TcpSockets::kNone == INVALID_SOCKET,
              "the header keeps Winsock's sockets as they are");

namespace {

void StartWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// An event set while the socket has what events names (FD_ACCEPT, FD_READ, FD_CLOSE); the
// socket turns non-blocking.
WaitHandle Watch(SOCKET s, long events) {
    WSAEVENT event = WSACreateEvent();
    if (event != WSA_INVALID_EVENT) WSAEventSelect(s, event, events);
    return event;
}

}  // namespace

TcpPort::TcpPort(const std::string& host, std::uint16_t port,
                 std::optional<std::chrono::milliseconds> idleLimit, HostObserver observer,
                 std::string scheme)
    : idleLimit_(idleLimit), observer_(std::move(observer)), scheme_(std::move(scheme)) {
    StartWinsock();
    const std::string wanted = host + ":" + std::to_string(port);
    addrinfo* found = ListenAddresses(host, port, wanted);
    unsigned long err = 0;
    for (addrinfo* a = found; a && sockets_.listener == INVALID_SOCKET; a = a->ai_next) {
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
            sockets_.listener = s;
            break;
        }
        err = static_cast<unsigned long>(WSAGetLastError());
        if (s != INVALID_SOCKET) closesocket(s);
    }
    freeaddrinfo(found);
    if (sockets_.listener == INVALID_SOCKET)
        throw LinkFailure({LinkError::Kind::Listen, wanted, 0, WindowsErrorMessage(err)});
    sockets_.listenEvent = Watch(sockets_.listener, FD_ACCEPT);

    NameBoundAddress();
}

TcpPort::~TcpPort() {
    DropClient();
    closesocket(sockets_.listener);
    WSACloseEvent(sockets_.listenEvent);
}

void TcpPort::DropClient() {
    if (sockets_.client != INVALID_SOCKET) {
        closesocket(sockets_.client);
        WSACloseEvent(sockets_.clientEvent);
        sockets_.clientEvent = nullptr;
        if (observer_) observer_({HostNews::Kind::Detached});
    }
    sockets_.client = INVALID_SOCKET;
    sockets_.clientClosed = false;
    DropHeld();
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
        SOCKET s = ::accept(sockets_.listener, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        // The one served may have left without its close being told yet: the new one is then
        // served, not refused.
        if (sockets_.client != INVALID_SOCKET && Left(sockets_.client)) DropClient();
        if (sockets_.client != INVALID_SOCKET) {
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
        sockets_.client = s;
        sockets_.clientEvent = Watch(sockets_.client, FD_READ | FD_CLOSE);
        ++hosts_;
        heard_ = Clock::now();
        if (observer_) observer_({HostNews::Kind::Attached});
    }
}

bool TcpPort::SendAtOnce(std::span<const std::uint8_t> bytes) {
    const int n = ::send(sockets_.client, reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0);
    return n == static_cast<int>(bytes.size());
}

Chunk::Status TcpPort::Fill(int timeoutMs, bool wakeable) {
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!HasBufferedBytes()) {
        Serve();
        // A host that has closed its end is told once: what it left is read without waiting.
        if (!sockets_.clientClosed) {
            WaitHandle handles[3];
            std::size_t count = 0;
            handles[count++] = sockets_.listenEvent;
            if (sockets_.client != INVALID_SOCKET) handles[count++] = sockets_.clientEvent;
            const std::size_t wake = wakeable ? count : SIZE_MAX;
            if (wakeable) handles[count++] = PortWaker().Handle();
            const auto until = std::min(deadline, IdleDeadline());
            int waitMs = -1;
            if (until != Clock::time_point::max()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
                waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
            }
            std::size_t which = 0;
            const auto waited = PortCanceller().Wait(std::span(handles, count), waitMs, &which);
            if (waited == Canceller::Result::Cancelled) return Chunk::Status::Gone;
            if (waited == Canceller::Result::Ready && which == wake) {
                PortWaker().Take();
                return Chunk::Status::Woken;
            }
            if (waited == Canceller::Result::TimedOut) {
                if (Clock::now() >= deadline) return Chunk::Status::TimedOut;
                continue;  // the host's idle time is up
            }
        }
        // The host that leaves is seen before the one that comes, so a quick reconnect is served.
        if (sockets_.client != INVALID_SOCKET) {
            WSANETWORKEVENTS news{};
            // Taken before the read: what comes after it sets the event again.
            if (!sockets_.clientClosed &&
                WSAEnumNetworkEvents(sockets_.client, sockets_.clientEvent, &news) == 0 &&
                (news.lNetworkEvents & FD_CLOSE)) {
                sockets_.clientClosed = true;
            }
            const std::span<std::uint8_t> buffer = Buffer();
            const int n = ::recv(sockets_.client, reinterpret_cast<char*>(buffer.data()),
                                 static_cast<int>(buffer.size()), 0);
            if (n > 0) {
                Took(static_cast<std::size_t>(n));
                heard_ = Clock::now();
            } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
                DropClient();
            }
        }
        // A host that has closed its end is leaving: its last bytes are read before the next
        // host is taken, rather than that one refused.
        if (!sockets_.clientClosed &&
            WaitForSingleObject(sockets_.listenEvent, 0) == WAIT_OBJECT_0) {
            WSANETWORKEVENTS news{};
            WSAEnumNetworkEvents(sockets_.listener, sockets_.listenEvent, &news);
            if (news.lNetworkEvents & FD_ACCEPT) AcceptOrRefuse();
        }
    }
    return Chunk::Status::Bytes;
}

PortWaits TcpPort::Waits() {
    // A host that has closed its end is told once: what it left is read without waiting.
    if (sockets_.clientClosed) return {.ready = true};
    return {.readable = {sockets_.listenEvent,
                         sockets_.client == INVALID_SOCKET ? kNoWaitHandle : sockets_.clientEvent},
            .due = IdleDeadline(),
            .ready = MayGiveAtOnce(),
            .epoch = hosts_};
}

void TcpPort::Serve() {
    if (Clock::now() >= IdleDeadline()) DropIdleClient();
}

void TcpPort::SendBytes(std::span<const std::uint8_t> bytes) {
    if (sockets_.client == INVALID_SOCKET) return;
    bool told = false;
    unsigned long err = 0;
    std::size_t dropped = 0;
    while (!bytes.empty() && err == 0) {
        const int n = ::send(sockets_.client, reinterpret_cast<const char*>(bytes.data()),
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
            if (PortCanceller().Cancelled()) {
                err = ERROR_OPERATION_ABORTED;
                break;
            }
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(sockets_.client, &writable);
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
