#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>

#include "serial_port.hpp"

namespace zqk::test {

// Serves the port on the caller's thread, as a driver would between runs, until it holds
// nothing of what it was sent: waits for what its Waits name, then lets it Serve.
inline void ServeUntilSent(SerialPort& port) {
    using Clock = LineClock::Clock;
    for (PortWaits waits = port.Waits(); waits.holding; waits = port.Waits()) {
        pollfd fds[3];
        nfds_t n = 0;
        for (const WaitHandle fd : waits.readable) {
            if (fd != kNoWaitHandle) fds[n++] = {fd, POLLIN, 0};
        }
        if (waits.writable != kNoWaitHandle) fds[n++] = {waits.writable, POLLOUT, 0};
        int timeoutMs = -1;
        if (waits.due != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(waits.due - Clock::now());
            timeoutMs = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        }
        ::poll(fds, n, timeoutMs);
        port.Serve();
    }
}

// Sends the text and serves the port until it is out or dropped.
inline void SendAll(SerialPort& port, std::string_view text) {
    port.SendBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ServeUntilSent(port);
}

}  // namespace zqk::test
