// What a query costs a program beyond its time: the system calls it makes (counted by tracing
// the program's threads) and, for the simulator run in this process, the memory it allocates.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "headless.hpp"
#include "host_end.hpp"
#include "line_bench_probes.hpp"
#include "options.hpp"
#include "process.hpp"

namespace zqk::bench {

namespace {

std::vector<pid_t> Threads(pid_t pid) {
    std::vector<pid_t> tids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        tids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return tids;
}

// Reads what the host end has; true once a whole reply line has come.
bool TakeReply(int fd, std::string& got) {
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.find('\n') != std::string::npos;
}

// Waits a while for the traced thread's next stop and returns its status; 0 when none came,
// which happens where the system has the thread stopped without reporting it again: it can be
// resumed or let go as it is.
int StopOf(pid_t tid) {
    const auto giveUp = Clock::now() + 1s;
    int status = 0;
    while (waitpid(tid, &status, __WALL | WNOHANG) != tid) {
        if (Clock::now() > giveUp) return 0;
        pollfd none{-1, 0, 0};
        ::poll(&none, 1, 1);
    }
    return status;
}

std::string SyscallName(long nr) {
    switch (nr) {
        case SYS_read:
            return "read";
        case SYS_write:
            return "write";
        case SYS_poll:
            return "poll";
        case SYS_ppoll:
            return "ppoll";
        case SYS_futex:
            return "futex";
        case SYS_ioctl:
            return "ioctl";
        case SYS_recvfrom:
            return "recvfrom";
        case SYS_sendto:
            return "sendto";
        case SYS_clock_nanosleep:
            return "clock_nanosleep";
        case SYS_restart_syscall:
            return "restart_syscall";
        case SYS_epoll_wait:
            return "epoll_wait";
        case SYS_clock_gettime:
            return "clock_gettime";
        default:
            return "#" + std::to_string(nr);
    }
}

}  // namespace

std::string Syscalls::Breakdown() const {
    std::string out;
    for (const auto& [nr, count] : byNumber) {
        if (!out.empty()) out += ", ";
        char per[32];
        std::snprintf(per, sizeof per, "%.1f", static_cast<double>(count) / queries);
        out += SyscallName(nr) + " " + per;
    }
    return out;
}

// Every thread of pid is seized and stopped at each system call's entry, which is counted;
// the host sends its queries a gap apart, so that what a query sets off is all counted, and
// nothing of the next. The tracing slows the program; only the count is taken from this.
Syscalls CountSyscalls(pid_t pid, int hostFd, int queries) {
    Syscalls result;
    result.queries = queries;
    std::vector<pid_t> tids = Threads(pid);
    for (pid_t tid : tids) {
        if (ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
            ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
            throw std::runtime_error("cannot trace thread " + std::to_string(tid) + ": " +
                                     std::strerror(errno));
        }
    }
    for (pid_t tid : tids) {
        StopOf(tid);
        ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
    }
    // Takes the stops that came; false when none did.
    auto serve = [&](bool count) {
        bool any = false;
        for (pid_t tid : tids) {
            int status = 0;
            if (waitpid(tid, &status, __WALL | WNOHANG) != tid || !WIFSTOPPED(status)) continue;
            any = true;
            int deliver = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info);
                if (count && info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                    ++result.byNumber[static_cast<long>(info.entry.nr)];
                }
            } else if (status >> 16 == 0) {
                deliver = WSTOPSIG(status);  // a signal for the program: it gets it
            }
            ptrace(PTRACE_SYSCALL, tid, nullptr, deliver);
        }
        return any;
    };
    auto settle = [&](Clock::duration d, bool count) {
        const auto until = Clock::now() + d;
        while (Clock::now() < until) {
            if (!serve(count)) {
                pollfd none{-1, 0, 0};
                ::poll(&none, 1, 1);
            }
        }
    };
    settle(50ms, false);
    for (int i = 0; i < queries; ++i) {
        std::string got;
        [[maybe_unused]] auto sent = ::write(hostFd, kQuery.data(), kQuery.size());
        const auto giveUp = Clock::now() + kReplyTimeout;
        while (!TakeReply(hostFd, got) && Clock::now() < giveUp) {
            if (!serve(true)) {
                pollfd host{hostFd, POLLIN, 0};
                ::poll(&host, 1, 1);
            }
        }
        if (got != kReply) ++result.unanswered;
        // The events after the reply, and the wait for the next query, as far apart as the
        // idle round trips: a query sooner than a poll interval (35 ms) after the last waits
        // for its step, as on the instrument, and that wait is one more call.
        settle(kIdleGap, true);
    }
    for (const auto& [nr, count] : result.byNumber) result.total += count;
    for (pid_t tid : tids) {
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        const int status = StopOf(tid);
        const int deliver =
            WIFSTOPPED(status) && WSTOPSIG(status) != (SIGTRAP | 0x80) && status >> 16 == 0
                ? WSTOPSIG(status)
                : 0;
        ptrace(PTRACE_DETACH, tid, nullptr, deliver);
    }
    return result;
}

namespace {

std::atomic<long> allocations{0};
constexpr int kRounds = 3;

// The simulator in this process: its standard output is a pipe drained here, a host queries
// it on its pseudo-terminal with no allocation of its own, and the allocations between the
// first queries and the last are counted. Runs in a child forked while the bench had one
// thread, so that the stop signals can be blocked in every thread, as the program has them.
[[noreturn]] void AllocationChild(int go, int result, int queries) {
    char byte = 0;
    if (::read(go, &byte, 1) != 1) _exit(0);
    HoldStopRequests();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) _exit(1);
    const std::string link = "/tmp/zqk-bench-alloc." + std::to_string(getpid());
    std::atomic<long> eventLines{0};
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
            for (ssize_t i = 0; i < n; ++i) eventLines += buf[i] == '\n';
        }
    });
    std::FILE* events = fdopen(out[1], "w");
    const std::string_view args[] = {"--headless", "--pty", link};
    const ProgramOptions options = ParseOptions(args);
    std::thread program([&] { RunHeadless(options, events, stderr); });
    // "# open": the port is there.
    for (const auto giveUp = Clock::now() + 10s; eventLines < 1;) {
        if (Clock::now() > giveUp) _exit(1);
        std::this_thread::sleep_for(1ms);
    }
    double perQuery = NAN;
    {
        test::HostEnd host(link);
        char buf[256];
        auto query = [&] {
            const long before = eventLines;
            [[maybe_unused]] auto sent = ::write(host.fd(), kQuery.data(), kQuery.size());
            std::size_t got = 0;
            while (got < kReply.size()) {
                const ssize_t n = ::read(host.fd(), buf, sizeof buf);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            // Its two event lines are written too.
            const auto giveUp = Clock::now() + kReplyTimeout;
            while (eventLines < before + 2 && Clock::now() < giveUp) std::this_thread::yield();
        };
        for (int i = 0; i < 20; ++i) query();
        // In rounds, the least taken: another program that opens the pseudo-terminal for a
        // moment (a port scan run as root) makes host news, which is no query's.
        for (int round = 0; round < kRounds; ++round) {
            const long start = allocations;
            for (int i = 0; i < queries / kRounds; ++i) query();
            const double figure = static_cast<double>(allocations - start) / (queries / kRounds);
            if (!(figure >= perQuery)) perQuery = figure;
        }
    }
    [[maybe_unused]] auto told = ::write(result, &perQuery, sizeof perQuery);
    ::kill(getpid(), SIGTERM);
    program.join();
    _exit(0);
}

}  // namespace

void CountAllocation() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}

AllocationProbe::AllocationProbe(int queries) {
    int go[2], result[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        ::close(go[1]);
        ::close(result[0]);
        AllocationChild(go[0], result[1], queries);
    }
    ::close(go[0]);
    ::close(result[1]);
    go_ = go[1];
    result_ = result[0];
}

AllocationProbe::~AllocationProbe() {
    ::close(go_);
    ::close(result_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

double AllocationProbe::PerQuery() {
    double perQuery = NAN;
    if (::write(go_, "g", 1) != 1) return NAN;
    pollfd p{result_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0 ||
        ::read(result_, &perQuery, sizeof perQuery) != sizeof perQuery) {
        return NAN;
    }
    return perQuery;
}

}  // namespace zqk::bench
