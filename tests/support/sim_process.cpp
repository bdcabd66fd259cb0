/*
 * Runs a program as a child process with its standard output and error on two pipes. NextLine cuts
 * the output into lines by way of pending_ and records them in Lines; WaitFor and Wait both read
 * through it. status_ stays -1 until Wait has collected the child, and Signal and the destructor
 * go by that before they use the pid.
 */
#include "sim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace zqk::test {

namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
    // Rounds down, so less than 1 ms left already counts as none, which ends the loop in Wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Reads what is there within the time left; false at end of file or time-out.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
    pollfd p{fd, POLLIN, 0};
    // With the deadline past, poll still reports bytes that are there, so they are read before a
    // time-out is.
    int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    into.append(buf, static_cast<std::size_t>(got));
    return true;
}

}  // namespace

const char* BuiltSimulator() {
    return ZQK_SIM_BINARY;
}

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec keeps these four descriptors out of the started program; the copies made as 1
    // and 2 below do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv0 = {program};
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv0's strings, so argv0 must be complete before this loop and
    // outlive the spawn.
    for (auto& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent then gives up its write ends: while it held one, reading would never come to end
    // of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::system_error(rc, std::generic_category(), program);
    }
    out_ = out[0];
    err_ = err[0];
}

SimProcess::~SimProcess() {
    // A child not yet collected is killed and waited for, so that neither it nor a zombie outlives
    // the test.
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
        // Looks in pending_ before reading, as one read may bring several lines. A last piece
        // without LF stays there and is not returned.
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
    // All the lines share one deadline. Those without the prefix are used up, but remain in Lines.
    while (auto line = NextLine(std::chrono::milliseconds(MillisLeft(deadline)))) {
        if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
}

void SimProcess::Signal(int signal) {
    // Once waited for, its pid may be another process's.
    if (status_ == -1) ::kill(pid_, signal);
}

int SimProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (status_ == -1) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A death by signal is told as shells do: signal 9 gives 137. No result is -1, which
            // keeps that value free for "not collected".
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // The child is left running, so the caller may signal it and call Wait again.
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
    // Goes on to end of file, so while the child holds its error output open this can last the
    // full 5 s. A later call returns only what came since.
    while (ReadSome(err_, text, deadline)) {
    }
    return text;
}

}  // namespace zqk::test
