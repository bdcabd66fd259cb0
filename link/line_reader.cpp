#include "line_reader.hpp"

#include <algorithm>

namespace zqk {

void LineReader::Begin(Clock::time_point now, int missed) {
    state_ = State::Reading;
    misses_ = std::clamp(missed, 0, MissesPerLine - 1);
    stored_ = 0;
    waitFrom_ = now;
}

void LineReader::Miss(int n) {
    misses_ = std::min(misses_ + n, MissesPerLine);
    if (misses_ == MissesPerLine) state_ = State::TimeUp;
}

std::size_t LineReader::Feed(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    if (!Reading()) return 0;
    // The waits that ran out before these bytes came were missed; the one they came in was not.
    const auto passed = static_cast<int>((now - waitFrom_) / ByteTimeout);
    misses_ = std::min(misses_ + std::max(passed, 0), MissesPerLine - 1);
    waitFrom_ = now;
    // Taken one at a time, as the instrument takes them: the line ends at its LF or its fourth
    // miss, and what follows is left for the next line.
    std::size_t used = 0;
    while (used < bytes.size() && Reading()) {
        const std::uint8_t value = bytes[used++];
        if (value == 0) {
            // A zero byte is a miss, never stored.
            Miss(1);
            continue;
        }
        if (overflowing_) {
            if (value == 10) overflowing_ = false;
        } else if (stored_ + 1 < buf_.size()) {
            buf_[++stored_] = static_cast<std::uint8_t>(value & 0x7F);
        } else {
            // The line does not fit: drop it whole, its tail included.
            overflowing_ = value != 10;
            droppedLine_ = true;
            stored_ = 0;
        }
        if (value == 10) state_ = State::Came;
    }
    return used;
}

void LineReader::WaitEnded(Clock::time_point now) {
    if (!Reading()) return;
    // A wait that ended early (a failure, a port with nothing to wait on) misses one byte wait,
    // as it would alone.
    const auto passed = static_cast<int>((now - waitFrom_) / ByteTimeout);
    Miss(std::max(passed, 1));
    waitFrom_ = now;
}

void LineReader::NewSession(Clock::time_point now) {
    state_ = State::Reading;
    misses_ = 0;
    stored_ = 0;
    overflowing_ = false;
    waitFrom_ = now;
}

}  // namespace zqk
