// The host and the programs it plays against: the floor and the headless simulator.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "line_bench.hpp"
#include "socket_client.hpp"

namespace zqk::bench {

std::optional<Host::Reply> Host::Query() {
    Reply r{};
    r.sent = Clock::now();
    Send(kQuery);
    const std::string line = end_.ReadLine(kReplyTimeout);
    r.last = Clock::now();
    r.first = end_.LineStartedAt();
    if (line != kReply) {
        ++failures_;
        return std::nullopt;
    }
    return r;
}

namespace {

// The events the headless program writes for one "n": the line read and the reply sent.
constexpr std::string_view kQueryEvents = "< n\n> ZQK 3907 (ver.10.14)\n";

// Reads the line in chunks and answers "n" with the whole reply in one write; then, with an
// events descriptor, writes the query's events there in one write, as the simulator does.
[[noreturn]] void FloorLoop(int fd, int events) {
    char buf[4096];
    std::string line;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (line.size() < 64) line.push_back(buf[i]);
                continue;
            }
            if (line == "n") {
                for (std::string_view out = kReply; !out.empty();) {
                    ssize_t w = ::write(fd, out.data(), out.size());
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) _exit(1);
                    out.remove_prefix(static_cast<std::size_t>(w));
                }
                if (events >= 0 && ::write(events, kQueryEvents.data(), kQueryEvents.size()) < 0) {
                    _exit(1);
                }
            }
            line.clear();
        }
    }
}

}  // namespace

namespace {

// A listening socket on a free loopback port and a connection to it, which the backlog holds
// until the floor's child accepts it.
std::pair<int, int> LoopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::system_error(errno, std::generic_category(), "floor's TCP port");
    }
    const int host = ConnectTcp(ntohs(addr.sin_port));
    return {listener, host};
}

}  // namespace

int ConnectTcp(std::uint16_t port) {
    auto client = test::SocketClient::Tcp(port);
    if (!client.Connected()) {
        throw std::system_error(errno, std::generic_category(),
                                "connecting to 127.0.0.1:" + std::to_string(port));
    }
    const int fd = client.Release();
    int one = 1;
    // A query leaves when written, as the simulator's replies do.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

Floor::Floor(Over over, bool events) {
    int out[2] = {-1, -1};
    if (events && ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "floor's events");
    }
    // Its standard output, read and dropped as a host's test would read the simulator's. The
    // thread allocates nothing, so that the floors forked after it are safe.
    if (events) {
        events_ = out[0];
        drain_ = std::thread([fd = out[0]] {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    const int eventsOut = out[1];
    if (over == Over::Tcp) {
        const auto [listener, host] = LoopbackPair();
        host_ = std::make_unique<Host>(host);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            ::close(host);
            const int client = ::accept(listener, nullptr, nullptr);
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            FloorLoop(client, eventsOut);
        }
        ::close(listener);
        if (eventsOut >= 0) ::close(eventsOut);
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
        return;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        const int error = errno;
        if (master >= 0) ::close(master);
        throw std::system_error(error, std::generic_category(), "pseudo-terminal");
    }
    try {
        host_ = std::make_unique<Host>(name);
    } catch (...) {
        ::close(master);
        throw;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        ::close(host_->Fd());
        FloorLoop(master, eventsOut);
    }
    ::close(master);
    if (eventsOut >= 0) ::close(eventsOut);
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
}

Floor::~Floor() {
    host_->Close();
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // The child's end is closed with it: the drain ends.
    if (drain_.joinable()) drain_.join();
    if (events_ >= 0) ::close(events_);
}

Simulator::Simulator(const std::string& program, const std::vector<std::string>& options) {
    static int made = 0;
    link_ = "/tmp/zqk-bench." + std::to_string(getpid()) + "." + std::to_string(++made);
    std::vector<std::string> args = {"--headless", "--pty", link_};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<test::SimProcess>(program, args);
    if (!process_->WaitFor("# open ")) {
        // Its message, once it has gone.
        process_->Signal(SIGKILL);
        throw std::runtime_error("the simulator did not open its port: " + program + "\n" +
                                 process_->Stderr());
    }
    opened_ = Clock::now();
    host_ = std::make_unique<Host>(link_);
    watcher_ = std::thread(&Simulator::WatchEvents, this);
}

Simulator::~Simulator() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    watcher_.join();
    host_.reset();
    process_->Signal(SIGTERM);
    process_->Wait();
}

void Simulator::WatchEvents() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
        }
        const auto line = process_->NextLine(100ms);
        const auto now = Clock::now();
        process_->Lines.clear();
        const bool ended = !line && process_->Wait(0ms) != -1;
        if (!ended && line != "= Running true" && line != "= Running false") continue;
        std::lock_guard lock(mu_);
        if (ended) {
            ended_ = true;
        } else {
            running_.emplace_back(line == "= Running true", now);
        }
        changed_.notify_all();
        if (ended) return;
    }
}

std::optional<Clock::time_point> Simulator::WaitRunning(bool value, Clock::time_point after,
                                                        Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> found;
    changed_.wait_until(lock, deadline, [&] {
        for (const auto& [v, t] : running_) {
            if (v == value && t > after) {
                found = t;
                return true;
            }
        }
        return ended_;
    });
    return found;
}

}  // namespace zqk::bench
