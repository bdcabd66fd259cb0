/*
 * Runs a minimal server for many ports, to compare others against. The constructor opens each port
 * with its host end, then forks a child that answers on all of them from one epoll loop, which it
 * leaves only by ending. Event lines go through a pipe that a thread in the parent reads and
 * throws away, so that the child's blocking writes find room.
 */
#include "epoll_floor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "host_end.hpp"
#include "line_bench.hpp"

namespace zqk::bench {

namespace {

struct Port {
    int fd = -1;
    bool listening = false;
    std::string line;
    std::string events;  // "@I < n\n@I > reply\n", made once
};

// Repeats short writes until out is empty. A failure ends the child through _exit, which skips the
// exit handlers and stdio buffers it inherited by fork.
void WriteAll(int fd, std::string_view out) {
    while (!out.empty()) {
        const ssize_t w = ::write(fd, out.data(), out.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) _exit(1);
        out.remove_prefix(static_cast<std::size_t>(w));
    }
}

// Each port's descriptor in one epoll set, blocking reads and writes as a one-thread server
// may do with lines this short.
[[noreturn]] void ServeAll(std::vector<Port>& ports, int events) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) _exit(1);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The tag is the index, not the descriptor, so it stays valid when a client's descriptor
        // replaces the listener's.
        ev.data.u64 = i;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, ports[i].fd, &ev) != 0) _exit(1);
    }
    epoll_event ready[256];
    char buf[4096];
    for (;;) {
        const int n = epoll_wait(ep, ready, 256, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) _exit(1);
        for (int k = 0; k < n; ++k) {
            Port& port = ports[ready[k].data.u64];
            if (port.listening) {
                const int client = ::accept4(port.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                int one = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = ready[k].data.u64;
                epoll_ctl(ep, EPOLL_CTL_DEL, port.fd, nullptr);
                ::close(port.fd);
                port.fd = client;
                port.listening = false;
                epoll_ctl(ep, EPOLL_CTL_ADD, client, &ev);
                continue;
            }
            const ssize_t got = ::read(port.fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A closed socket reads as 0, a pseudo-terminal without a host end as EIO. Left in the
            // set, either would be reported again by every wait.
            if (got <= 0) {
                // The host went: the port waits, as the instrument's does.
                epoll_ctl(ep, EPOLL_CTL_DEL, port.fd, nullptr);
                continue;
            }
            // A read may end inside a line or hold several: "n\nn\n" gives two replies, while a
            // lone "n" stays in port.line until its LF comes.
            for (ssize_t i = 0; i < got; ++i) {
                if (buf[i] != '\n') {
                    // The cap matches the constructor's reserve(64), so push_back never grows the
                    // string; a longer line loses its tail and is no query anyway.
                    if (port.line.size() < 64) port.line.push_back(buf[i]);
                    continue;
                }
                if (port.line == "n") {
                    // Reply first, so that the host need not wait for the events to be written.
                    WriteAll(port.fd, kReply);
                    WriteAll(events, port.events);
                }
                port.line.clear();
            }
        }
    }
}

// The port number in addr stays 0, so bind picks a free one, which PortOf reads back. After listen
// the kernel completes connections itself, so a host can connect before the child exists.
int Listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "floor's TCP port");
    }
    return fd;
}

std::uint16_t PortOf(int listener) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

void NonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

EpollFloor::EpollFloor(Over over, int n) {
    const auto start = Clock::now();
    std::vector<Port> ports(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Port& port = ports[static_cast<std::size_t>(i)];
        const std::string at = "@" + std::to_string(i) + " ";
        port.events = at + "< n\n" + at + "> ZQK 3907 (ver.10.14)\n";
        port.line.reserve(64);  // the child allocates nothing
        if (over == Over::Tcp) {
            port.fd = Listener();
            port.listening = true;
            const int host = ConnectTcp(PortOf(port.fd));
            NonBlocking(host);
            hosts_.push_back(host);
            continue;
        }
        port.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (port.fd < 0 || grantpt(port.fd) < 0 || unlockpt(port.fd) < 0 ||
            ptsname_r(port.fd, name, sizeof name) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "floor's pseudo-terminal " + std::to_string(i));
        }
        ptyHosts_.push_back(std::make_unique<test::HostEnd>(name));
        hosts_.push_back(ptyHosts_.back()->fd());
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "floor's events");
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Kept open here, these copies would hide the host's hang-up from the child.
        for (int host : hosts_) ::close(host);
        ::close(out[0]);
        ServeAll(ports, out[1]);
    }
    ::close(out[1]);
    for (auto& port : ports) ::close(port.fd);
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    openSeconds_ = Seconds(Clock::now() - start);
    events_ = out[0];
    // The parent has closed its own write end, so this read meets end of file once the child is
    // gone.
    drain_ = std::thread([fd = out[0]] {
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
}

// Sockets are closed by hand; pseudo-terminal host ends belong to ptyHosts_, and hosts_ merely
// lists their descriptors. The child must end before the join, because the drain stops only when
// the pipe has no writer.
EpollFloor::~EpollFloor() {
    if (ptyHosts_.empty()) {
        for (int host : hosts_) ::close(host);
    }
    ptyHosts_.clear();
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    drain_.join();
    ::close(events_);
}

}  // namespace zqk::bench
