#include "process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace zqk {

namespace {

// The signals that end the simulator as the control command quit does, the port given back and
// nothing left behind: SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped ssh session).
// HoldStopRequests blocks them before anything else, for every thread to come, so that one that
// comes at any moment waits for the front end to take it.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    return signals;
}

}  // namespace

void HoldStopRequests() {
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file that reaches the user's size limit (ulimit -f) fails its write with EFBIG, which
    // the writer says, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
}

void LetStopRequestsEnd() {
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

void WaitForStopRequest() {
    const sigset_t stop = StopSignals();
    int signal = 0;
    // sigwait returns an error number rather than setting errno; 0 means that one of the signals
    // was taken.
    while (sigwait(&stop, &signal) != 0) {
    }
}

void RequestStop() {
    ::kill(::getpid(), SIGTERM);
}

StopRequestWatch::StopRequestWatch() {
    const sigset_t stop = StopSignals();
    fd_ = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ >= 0) return;
    std::fprintf(stderr,
                 "zqk3907-sim: cannot watch for signals (%s); SIGINT, SIGTERM and SIGHUP end "
                 "the program without cleaning up\n",
                 std::strerror(errno));
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

StopRequestWatch::~StopRequestWatch() {
    if (fd_ >= 0) ::close(fd_);
}

void StopRequestWatch::Take() {
    signalfd_siginfo taken;
    while (fd_ >= 0 && ::read(fd_, &taken, sizeof taken) > 0) {
    }
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    // The soft limit may rise as far as the hard one without privilege.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

FineTimer::FineTimer(bool) {}

FineTimer::~FineTimer() = default;

}  // namespace zqk
