#include "process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>

#include "program.hpp"

namespace zqk {

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
    return signals;
}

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
    while (sigwait(&stop, &signal) != 0) {
    }
}

void RequestStop() {
    ::kill(::getpid(), SIGTERM);
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

FineTimer::FineTimer(bool) {}

FineTimer::~FineTimer() = default;

}  // namespace zqk
