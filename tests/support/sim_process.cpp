#include "sim_process.hpp"

#include "pty_pair.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace zqk::test {

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Reads what is there within the time left; false at end of file or time-out.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    into.append(buf, static_cast<std::size_t>(got));
    return true;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv0 = {ZQK_SIM_BINARY};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, ZQK_SIM_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn");
}

SimProcess::~SimProcess() {
    if (status_ == -1 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
}

std::optional<std::string> SimProcess::NextLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto lf = pending_.find('\n'); lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            Lines.push_back(line);
            return line;
        }
        if (!ReadSome(out_, pending_, deadline)) return std::nullopt;
    }
}

std::optional<std::string> SimProcess::WaitFor(const std::string& prefix,
                                               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (auto line = NextLine(std::chrono::milliseconds(MillisLeft(deadline)))) {
        if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
}

void SimProcess::Signal(int signal) {
    ::kill(pid_, signal);
}

int SimProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (status_ == -1) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (MillisLeft(deadline) == 0) return -1;
        // Read on while waiting: a program that is writing its last lines waits for a reader.
        ReadSome(out_, pending_, Clock::now() + std::chrono::milliseconds(10));
    }
    // Whatever output is left belongs to the lines read so far.
    while (NextLine(std::chrono::milliseconds(1000))) {
    }
    return status_;
}

std::string SimProcess::Stderr() {
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (ReadSome(err_, text, deadline)) {
    }
    return text;
}

HostEnd::HostEnd(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
}

HostEnd::~HostEnd() {
    ::close(fd_);
}

void HostEnd::Write(const std::string& bytes) {
    WriteAll(fd_, bytes);
}

std::string HostEnd::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    char c = 0;
    while (c != '\n') {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, MillisLeft(deadline)) <= 0 || ::read(fd_, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

std::string HostEnd::Read(std::size_t n) {
    return ReadBytes(fd_, n);
}

}  // namespace zqk::test
