// The host and the programs it plays against: the floor and the headless simulator.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "line_bench.hpp"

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

// Reads the line in chunks and answers "n" with the whole reply in one write.
[[noreturn]] void FloorLoop(int fd) {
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
            }
            line.clear();
        }
    }
}

}  // namespace

Floor::Floor() {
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
        FloorLoop(master);
    }
    ::close(master);
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
}

Floor::~Floor() {
    host_->Close();
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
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
