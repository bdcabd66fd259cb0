#include "serial_port.hpp"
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

namespace detail {

WaitHandle MakeEvent() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without it a wait could never be ended, nor its thread joined.
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot make an event descriptor: ") +
                                 std::strerror(errno));
    }
    return fd;
}

void SignalEvent(WaitHandle event) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event, &one, sizeof one);
}

void ClearEvent(WaitHandle event) {
    std::uint64_t wakes = 0;
    [[maybe_unused]] auto n = ::read(event, &wakes, sizeof wakes);
}

void CloseEvent(WaitHandle event) {
    ::close(event);
}

bool IsSet(WaitHandle event) {
    pollfd p{event, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace detail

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

WaitSet::WaitSet(const Canceller& canceller, Waker& waker) : canceller_(canceller), waker_(waker) {}

WaitSet::~WaitSet() {
    if (fd_ >= 0) ::close(fd_);
}

void WaitSet::Make() {
    // The canceller's and the waker's first, so that a failure leaves nothing half made.
    const int cancelFd = canceller_.cancelled_.Handle();
    const int wakeFd = waker_.Handle();
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error(std::string("cannot make an event descriptor: ") +
                                 std::strerror(errno));
    }
    cancelFd_ = cancelFd;
    Arm(cancelFd_, EPOLLIN, EPOLL_CTL_ADD);
    Arm(wakeFd, EPOLLIN, EPOLL_CTL_ADD);
    for (const auto& [fd, events] : watched_)
        Arm(fd, static_cast<std::uint16_t>(events), EPOLL_CTL_ADD);
    watched_ = {};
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
    if (fd_ >= 0) return Arm(fd, static_cast<std::uint16_t>(events), EPOLL_CTL_ADD);
    const auto kept = std::find_if(watched_.begin(), watched_.end(),
                                   [fd](const auto& w) { return w.first == fd; });
    if (kept != watched_.end()) {
        kept->second = events;
    } else {
        watched_.emplace_back(fd, events);
    }
}

void WaitSet::Forget(int fd) {
    if (fd_ >= 0) {
        epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    std::erase_if(watched_, [fd](const auto& w) { return w.first == fd; });
}

WaitSet::Result WaitSet::LookNow(bool wakeable) {
    if (canceller_.Cancelled()) return Result::Cancelled;
    if (wakeable && waker_.Pending()) {
        waker_.Take();
        return Result::Woken;
    }
    std::array<pollfd, 4> fds{};
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        fds[i] = {watched_[i].first, watched_[i].second, 0};
    }
    foundCount_ = 0;
    if (::poll(fds.data(), watched_.size(), 0) > 0) {
        for (std::size_t i = 0; i < watched_.size(); ++i) {
            if (fds[i].revents) found_[foundCount_++] = fds[i];
        }
    }
    return foundCount_ > 0 ? Result::Ready : Result::TimedOut;
}

WaitSet::Result WaitSet::Wait(int timeoutMs, bool wakeable) {
    // A look that does not wait needs no set: the loop's ports read so when told readable.
    if (fd_ < 0 && timeoutMs == 0 && watched_.size() <= found_.size()) return LookNow(wakeable);
    if (fd_ < 0) Make();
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

WaitSet::Result WaitFor(WaitSet& waits, const SerialPort& port, int timeoutMs, bool wakeable) {
    try {
        return waits.Wait(timeoutMs, wakeable);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(port.Device() + ": cannot wait for the line: " + e.what());
    }
}

short WaitSet::Found(int fd) const {
    for (std::size_t i = 0; i < foundCount_; ++i) {
        if (found_[i].fd == fd) return found_[i].revents;
    }
    return 0;
}

}  // namespace zqk
