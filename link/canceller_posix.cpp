#include "canceller.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zqk {

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without it a wait could never be ended, nor its thread joined.
    if (fd_ < 0) {
        throw std::runtime_error(std::string("cannot make an event descriptor: ") +
                                 std::strerror(errno));
    }
}

Waker::~Waker() {
    ::close(fd_);
}

void Waker::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Waker::Take() {
    std::uint64_t wakes = 0;
    [[maybe_unused]] auto n = ::read(fd_, &wakes, sizeof wakes);
}

Canceller::Canceller() = default;

Canceller::~Canceller() = default;

void Canceller::Cancel() {
    cancelled_.Wake();
}

bool Canceller::Cancelled() const {
    pollfd p{cancelled_.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Canceller::Result Canceller::Poll(std::span<pollfd> fds, int timeoutMs) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A port waits on one or two descriptors at every byte: those stay off the heap.
    std::array<pollfd, 4> few{};
    std::vector<pollfd> many;
    std::span<pollfd> all;
    if (fds.size() < few.size()) {
        all = std::span(few).first(fds.size() + 1);
    } else {
        many.resize(fds.size() + 1);
        all = many;
    }
    std::copy(fds.begin(), fds.end(), all.begin());
    all.back() = {cancelled_.Fd(), POLLIN, 0};
    for (;;) {
        // Rounded up: a wait cut short by a part of a millisecond would end before its deadline,
        // and a caller counting whole periods would wake once more for that part.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        int wait = timeoutMs < 0 ? -1 : static_cast<int>(std::max<long long>(left.count(), 0));
        int n = ::poll(all.data(), all.size(), wait);
        if (n < 0 && errno == EINTR) continue;
        if (all[fds.size()].revents) return Result::Cancelled;
        for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
        return n > 0 ? Result::Ready : Result::TimedOut;
    }
}

int WriteWithDeadline(const Canceller& canceller, int fd, std::span<const std::uint8_t> bytes,
                      int perByteTimeoutMs, WriteCall write, const std::function<void()>& stalled) {
    int result = 0;
    bool told = false;
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return errno;
        if (stalled && !std::exchange(told, true)) stalled();
        pollfd port{fd, POLLOUT, 0};
        switch (canceller.Poll(std::span(&port, 1), perByteTimeoutMs)) {
            case Canceller::Result::Ready:
                break;
            case Canceller::Result::Cancelled:
                return ECANCELED;
            case Canceller::Result::TimedOut:
                bytes = bytes.subspan(1);
                result = ETIMEDOUT;
                break;
        }
    }
    return result;
}

}  // namespace zqk
