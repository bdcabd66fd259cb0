#include "serial_port.hpp"

#include <algorithm>
#include <chrono>

namespace zqk {

Chunk BasicSerialPort::ReadWithin(int periodMs, int& misses, int maxMisses) {
    Chunk chunk;
    for (; misses < maxMisses; ++misses) {
        chunk = Read(periodMs);
        if (chunk.HasBytes()) return chunk;
    }
    return chunk;
}

Chunk BasicSerialPort::ReadWaitingAtOnce(int periodMs, int& misses, int maxMisses) {
    if (HasBufferedBytes() && misses < maxMisses) return Read(0);
    using Clock = std::chrono::steady_clock;
    const Clock::duration period = std::chrono::milliseconds(periodMs);
    Chunk chunk;
    while (misses < maxMisses) {
        const auto began = Clock::now();
        chunk = Read((maxMisses - misses) * periodMs);
        const auto passed = static_cast<int>((Clock::now() - began) / period);
        if (chunk.HasBytes()) {
            // The periods that went by before they came were missed; the one they came in was
            // not.
            misses = std::min(misses + passed, maxMisses - 1);
            return chunk;
        }
        // A wait that ended early (a failure) misses one period, as it would alone.
        misses += std::max(passed, 1);
    }
    misses = maxMisses;
    return chunk;
}

Chunk BufferedPort::Read(int timeoutMs) {
    if (!HasBufferedBytes()) {
        if (const Chunk::Status got = Fill(timeoutMs, false); got != Chunk::Status::Bytes)
            return {got, {}};
    }
    return {Chunk::Status::Bytes, std::span(in_).subspan(inPos_, inLen_ - inPos_)};
}

}  // namespace zqk
