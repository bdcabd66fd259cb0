#include "tcp_port.hpp"
#include "wait_set.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zqk {

TcpPort::TcpPort(const std::string& host, std::uint16_t port,
                 std::optional<std::chrono::milliseconds> idleLimit, HostObserver observer,
                 std::string scheme)
    : idleLimit_(idleLimit), observer_(std::move(observer)), scheme_(std::move(scheme)) {
    sockets_.waits = std::make_unique<WaitSet>(PortCanceller(), PortWaker());
    const std::string wanted = host + ":" + std::to_string(port);
    addrinfo* found = ListenAddresses(host, port, wanted);
    int err = 0;
    for (addrinfo* a = found; a && sockets_.listener < 0; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        int one = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd >= 0 && ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) {
            sockets_.listener = fd;
            break;
        }
        err = errno;
        if (fd >= 0) ::close(fd);
    }
    freeaddrinfo(found);
    if (sockets_.listener < 0) throw LinkFailure({LinkError::Kind::Listen, wanted, err, {}});
    sockets_.waits->Watch(sockets_.listener, POLLIN);

    NameBoundAddress();
}

TcpPort::~TcpPort() {
    DropClient();
    sockets_.waits->Forget(sockets_.listener);
    ::close(sockets_.listener);
}

void TcpPort::DropClient() {
    if (sockets_.client >= 0) {
        sockets_.waits->Forget(sockets_.client);
        ::close(sockets_.client);
        if (observer_) observer_({HostNews::Kind::Detached});
    }
    sockets_.client = -1;
    sockets_.out.Clear();
    DropHeld();
}

void TcpPort::AcceptOrRefuse() {
    int fd = ::accept4(sockets_.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        // A listener that stays readable while no descriptor is left would spin: it rests a
        // while, and the host waits in the queue until a descriptor is free.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            sockets_.waits->Forget(sockets_.listener);
            sockets_.acceptResumes = Clock::now() + kAcceptRetry;
            if (observer_ && !std::exchange(sockets_.saidNoDescriptors, true)) {
                observer_({HostNews::Kind::Notice,
                           {},
                           Device() + ": cannot take a host: out of file descriptors (" +
                               std::strerror(err) + "); it waits until one is free"});
            }
        }
        return;
    }
    sockets_.saidNoDescriptors = false;
    if (sockets_.client >= 0) {
        ::close(fd);  // one host at a time
        if (observer_) observer_({HostNews::Kind::Refused});
        return;
    }
    int one = 1;
    // Each byte leaves when written, as on the serial line.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockets_.client = fd;
    sockets_.waits->Watch(sockets_.client, POLLIN | POLLRDHUP);
    ++hosts_;
    heard_ = Clock::now();
    if (observer_) observer_({HostNews::Kind::Attached});
}

bool TcpPort::SendAtOnce(std::span<const std::uint8_t> bytes) {
    const ssize_t n =
        ::send(sockets_.client, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(bytes.size());
}

Chunk::Status TcpPort::Fill(int timeoutMs, bool wakeable) {
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!HasBufferedBytes()) {
        Serve();
        const auto until = std::min({deadline, IdleDeadline(), sockets_.acceptResumes});
        int waitMs = -1;
        if (until != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        switch (WaitFor(*sockets_.waits, *this, waitMs, wakeable)) {
            case WaitSet::Result::Ready:
                break;
            case WaitSet::Result::Cancelled:
                return Chunk::Status::Gone;
            case WaitSet::Result::Woken:
                return Chunk::Status::Woken;
            case WaitSet::Result::TimedOut:
                if (Clock::now() >= deadline) return Chunk::Status::TimedOut;
                continue;  // the host's idle time is up, or taking hosts resumes
        }
        const short fromHost =
            sockets_.client >= 0 ? sockets_.waits->Found(sockets_.client) : short{0};
        // The host that leaves is seen before the one that comes, so a quick reconnect is served.
        if (fromHost) {
            const std::span<std::uint8_t> buffer = Buffer();
            ssize_t n = ::recv(sockets_.client, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                Took(static_cast<std::size_t>(n));
                heard_ = Clock::now();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                DropClient();
            }
        }
        // A host that has closed its end is leaving: its last bytes are read before the next
        // host is taken, rather than that one refused.
        const bool leaving = sockets_.client >= 0 && (fromHost & (POLLRDHUP | POLLHUP));
        if (sockets_.waits->Found(sockets_.listener) && !leaving) AcceptOrRefuse();
    }
    return Chunk::Status::Bytes;
}

PortWaits TcpPort::Waits() {
    const bool resting = sockets_.acceptResumes != Clock::time_point::max();
    const bool holding = !sockets_.out.Empty();
    return {.readable = {resting ? kNoWaitHandle : sockets_.listener, sockets_.client},
            .writable = holding ? sockets_.client : kNoWaitHandle,
            .due = std::min({IdleDeadline(), sockets_.acceptResumes, sockets_.out.Deadline()}),
            .ready = MayGiveAtOnce(),
            .holding = holding,
            .epoch = hosts_};
}

void TcpPort::Serve() {
    Flush();
    if (Clock::now() >= IdleDeadline() && !HostHasRead()) {
        // What was dropped of a send is told before the host is let go.
        sockets_.out.Clear([&](std::size_t dropped) { Dropped(dropped); });
        DropIdleClient();
    }
    if (Clock::now() >= sockets_.acceptResumes) {
        sockets_.acceptResumes = Clock::time_point::max();
        sockets_.waits->Watch(sockets_.listener, POLLIN);
    }
}

bool TcpPort::HostHasRead() {
    int unsent = 0;
    if (::ioctl(sockets_.client, SIOCOUTQ, &unsent) != 0 || unsent >= sockets_.unsent) return false;
    sockets_.unsent = unsent;
    heard_ = Clock::now();
    return true;
}

void TcpPort::SendBytes(std::span<const std::uint8_t> bytes) {
    if (sockets_.client < 0) return;
    sockets_.out.Add(bytes);
    Flush();
    // The rest waits for the host: whoever holds news back until the bytes are out tells it.
    if (!sockets_.out.Empty()) Stalled();
}

void TcpPort::Dropped(std::size_t bytes) {
    failure_ = LinkError{LinkError::Kind::Write, Device(), ETIMEDOUT, {}};
    SayDropped(bytes);
}

void TcpPort::Flush() {
    if (sockets_.client < 0 || sockets_.out.Empty()) return;
    // As on a serial line whose handshake holds the sender off, a byte the host does not take
    // within DeadlockTimeout is dropped and the rest go on; but never past the idle limit, which
    // Serve keeps.
    int err = 0;
    const auto now = Clock::now();
    const auto flushed = sockets_.out.Flush(
        now, std::chrono::milliseconds(DeadlockTimeout),
        [&](std::span<const std::uint8_t> bytes) -> ssize_t {
            for (;;) {
                // A host that has left ends the send with EPIPE, not the program with SIGPIPE.
                const ssize_t n = ::send(sockets_.client, bytes.data(), bytes.size(),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n >= 0 || errno == EAGAIN) return std::max<ssize_t>(n, 0);
                if (errno == EINTR) continue;
                err = errno;
                return -1;
            }
        },
        [&](std::size_t dropped) { Dropped(dropped); });
    // Room again: the host has read.
    if (flushed.resumed) heard_ = now;
    if (flushed.failed) {
        failure_ = LinkError{LinkError::Kind::Write, Device(), err, {}};
        // A host that is gone makes room for the next.
        return DropClient();
    }
    // What the system still holds for the host shows the idle limit whether it reads; without a
    // limit, no call a send.
    if (sockets_.out.Empty() && idleLimit_ &&
        ::ioctl(sockets_.client, SIOCOUTQ, &sockets_.unsent) != 0) {
        sockets_.unsent = 0;
    }
}

}  // namespace zqk
