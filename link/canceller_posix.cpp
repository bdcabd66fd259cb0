#include "wait_set.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zqk {

Waker::Waker() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without it a wait could never be ended, nor its thread joined.
    if (handle_ < 0) {
        throw std::runtime_error(std::string("cannot make an event descriptor: ") +
                                 std::strerror(errno));
    }
}

Waker::~Waker() {
    ::close(handle_);
}

void Waker::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(handle_, &one, sizeof one);
}

void Waker::Take() {
    std::uint64_t wakes = 0;
    [[maybe_unused]] auto n = ::read(handle_, &wakes, sizeof wakes);
}

Canceller::Canceller() = default;

Canceller::~Canceller() = default;

void Canceller::Cancel() {
    cancelled_.Wake();
}

bool Canceller::Cancelled() const {
    pollfd p{cancelled_.Handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// When a wait of timeoutMs (forever when negative) begun now ends.
std::optional<Clock::time_point> DeadlineIn(int timeoutMs) {
    if (timeoutMs < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Calls wait(ms) until a signal does not cut it short, each time with what is left until the
// deadline.
template <class Wait>
int RetriedOnSignals(std::optional<Clock::time_point> deadline, Wait wait) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            // Rounded up: a wait cut short by a part of a millisecond would end before its
            // deadline, and a caller counting whole periods would wake once more for that part.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            ms = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        int n = wait(ms);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

Canceller::Result Canceller::Poll(std::span<pollfd> fds, int timeoutMs) const {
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
    all.back() = {cancelled_.Handle(), POLLIN, 0};
    const int n = RetriedOnSignals(DeadlineIn(timeoutMs),
                                   [&](int ms) { return ::poll(all.data(), all.size(), ms); });
    if (all[fds.size()].revents) return Result::Cancelled;
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
    return n > 0 ? Result::Ready : Result::TimedOut;
}

// poll()'s event bits are epoll's on Linux, so they pass as they are.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLRDHUP == EPOLLRDHUP &&
              POLLHUP == EPOLLHUP && POLLERR == EPOLLERR);

WaitSet::WaitSet(const Canceller& canceller, Waker& waker)
    : fd_(epoll_create1(EPOLL_CLOEXEC)), cancelFd_(canceller.cancelled_.Handle()), waker_(waker) {
    if (fd_ < 0) {
        throw std::runtime_error(std::string("cannot make an event descriptor: ") +
                                 std::strerror(errno));
    }
    Arm(cancelFd_, EPOLLIN, EPOLL_CTL_ADD);
    Arm(waker_.Handle(), EPOLLIN, EPOLL_CTL_ADD);
}

WaitSet::~WaitSet() {
    ::close(fd_);
}

void WaitSet::Arm(int fd, std::uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (epoll_ctl(fd_, op, fd, &event) < 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
        epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event);
    }
}

void WaitSet::Watch(int fd, short events) {
    Arm(fd, static_cast<std::uint16_t>(events), EPOLL_CTL_ADD);
}

void WaitSet::Forget(int fd) {
    epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

WaitSet::Result WaitSet::Wait(int timeoutMs, bool wakeable) {
    if (wakeable && !wakerArmed_) {
        Arm(waker_.Handle(), EPOLLIN, EPOLL_CTL_MOD);
        wakerArmed_ = true;
    }
    const auto deadline = DeadlineIn(timeoutMs);
    std::array<epoll_event, 4> events{};
    for (;;) {
        foundCount_ = 0;
        const int n = RetriedOnSignals(deadline, [&](int ms) {
            return epoll_wait(fd_, events.data(), static_cast<int>(events.size()), ms);
        });
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == cancelFd_) return Result::Cancelled;
            if (fd == waker_.Handle()) {
                woken = true;
            } else {
                found_[foundCount_++] = {fd, 0, static_cast<short>(events[i].events)};
            }
        }
        if (woken && wakeable) {
            waker_.Take();
            return Result::Woken;
        }
        if (woken) {
            // Level-triggered, it would end every wait until the next wakeable one takes it.
            Arm(waker_.Handle(), 0, EPOLL_CTL_MOD);
            wakerArmed_ = false;
        }
        if (foundCount_ > 0) return Result::Ready;
        // Only the wake, for a wait that is not woken: the wait goes on. It comes once between
        // two wakeable waits.
        if (!woken) return Result::TimedOut;
    }
}

short WaitSet::Found(int fd) const {
    for (std::size_t i = 0; i < foundCount_; ++i) {
        if (found_[i].fd == fd) return found_[i].revents;
    }
    return 0;
}

}  // namespace zqk
