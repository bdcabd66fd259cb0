#include "serial_port.hpp"

#include <algorithm>
#include <chrono>

namespace zqk {

std::uint8_t SerialPort::RecvByteWithin(int timeoutMs, int& misses, int maxMisses) {
    for (; misses < maxMisses; ++misses) {
        if (std::uint8_t byte = RecvByte(timeoutMs)) return byte;
    }
    return 0;
}

std::uint8_t SerialPort::RecvByteWaitingAtOnce(int timeoutMs, int& misses, int maxMisses) {
    using Clock = std::chrono::steady_clock;
    const Clock::duration period = std::chrono::milliseconds(timeoutMs);
    while (misses < maxMisses) {
        const auto began = Clock::now();
        const std::uint8_t byte = RecvByte((maxMisses - misses) * timeoutMs);
        const auto passed = static_cast<int>((Clock::now() - began) / period);
        if (byte != 0) {
            // The periods that went by before it came were missed; the one it came in was not.
            misses = std::min(misses + passed, maxMisses - 1);
            return byte;
        }
        // A wait that ended early (a 0 byte, a failure) misses one period, as it would alone.
        misses += std::max(passed, 1);
    }
    misses = maxMisses;
    return 0;
}

}  // namespace zqk
