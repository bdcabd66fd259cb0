#pragma once

// POSIX's waits beyond the canceller's own: a set kept between waits.
#include <poll.h>

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "canceller.hpp"

namespace zqk {

// The descriptors that one thread waits on again and again, with a canceller's and a waker's.
// The system keeps the set between waits (epoll), so a wait looks again only at what turned
// ready, where poll() looks at every descriptor, before and after it sleeps. Its descriptor,
// and the canceller's and the waker's, are made at the first wait: a port served by the shared
// loop never waits here, and costs none of them.
class WaitSet {
  public:
    WaitSet(const Canceller& canceller, Waker& waker);
    ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Waits for poll()'s events on fd, or changes them. fd must be forgotten before it closes.
    void Watch(int fd, short events);
    void Forget(int fd);

    enum class Result { Ready, Woken, TimedOut, Cancelled };
    // Waits at most timeoutMs (forever when negative) for a watched descriptor, Cancel, or, if
    // wakeable, Wake, whose wakes it then takes. Cancel comes first, then Wake. Retried on EINTR
    // with the time that is left. Throws std::runtime_error with the reason when the system
    // gives no descriptor for the first wait.
    [[gnu::hot]] Result Wait(int timeoutMs, bool wakeable);
    // The events the last Ready wait found on fd; 0 for none.
    [[gnu::hot]] short Found(int fd) const;

  private:
    void Arm(int fd, std::uint32_t events, int op);
    void Make();
    Result LookNow(bool wakeable);

    int fd_ = -1;
    int cancelFd_ = -1;
    const Canceller& canceller_;
    Waker& waker_;
    // What is watched until the set is made.
    std::vector<std::pair<int, short>> watched_;
    // A wake that comes while a wait is not to be woken is left for the next that is: the
    // waker is then let be until that one.
    bool wakerArmed_ = true;
    std::array<pollfd, 4> found_{};
    std::size_t foundCount_ = 0;
};

// Waits on waits for port, a failure to make the first wait's descriptors told as port's.
class SerialPort;
WaitSet::Result WaitFor(WaitSet& waits, const SerialPort& port, int timeoutMs, bool wakeable);

}  // namespace zqk
