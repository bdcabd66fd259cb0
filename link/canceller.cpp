/*
 * Ends poll() waits from another thread through an eventfd. Cancel adds to its counter and nothing
 * here reads it back, so the descriptor stays readable and later waits end too.
 */
#include "canceller.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace zqk {

Canceller::Canceller() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Canceller::~Canceller() {
    ::close(fd_);
}

void Canceller::Cancel() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

bool Canceller::Cancelled() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Canceller::Result Canceller::Poll(std::span<pollfd> fds, int timeoutMs) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::array<pollfd, kMaxFds + 1> all{};
    std::copy(fds.begin(), fds.end(), all.begin());
    const std::size_t count = fds.size() + 1;
    // Last, so that the caller's entries keep their indexes for the copy back.
    all[fds.size()] = {fd_, POLLIN, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int n = ::poll(all.data(), count, static_cast<int>(std::max<long long>(left.count(), 0)));
        // The deadline stays fixed: a signal 30 ms into 100 leaves about 70.
        if (n < 0 && errno == EINTR) continue;
        // Cancellation wins over ready descriptors, and the caller's revents stay untouched.
        if (all[fds.size()].revents) return Result::Cancelled;
        for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
        return n > 0 ? Result::Ready : Result::TimedOut;
    }
}

}  // namespace zqk
