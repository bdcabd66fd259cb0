#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "line_clock.hpp"

namespace zqk {

// What a port was handed to send that the line has not taken yet, in order: written as the line
// takes it, never waited for. As on a serial line whose handshake holds the sender off, a byte
// that the line does not take within the deadlock time from the moment it found no room is
// dropped, and the rest go on.
class Outbox {
  public:
    using Clock = LineClock::Clock;

    struct Flushed {
        // The line took bytes after it had held them off: the other end reads again.
        bool resumed = false;
        // A write failed; what was held is dropped.
        bool failed = false;
    };

    bool Empty() const { return at_ == bytes_.size(); }
    // When the byte the line holds off is dropped; max() while none is.
    Clock::time_point Deadline() const { return deadline_; }
    // One send's bytes, after those held.
    void Add(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        sends_.push_back({bytes.size(), 0});
    }
    // Drops what is held; ended hears of the sends that had bytes dropped before.
    template <class Ended>
    void Clear(Ended ended) {
        for (std::size_t i = first_; i < sends_.size(); ++i) {
            if (sends_[i].dropped > 0) ended(sends_[i].dropped);
        }
        Clear();
    }
    void Clear() {
        bytes_.clear();
        sends_.clear();
        first_ = 0;
        at_ = 0;
        deadline_ = Clock::time_point::max();
    }

    // Writes what the line takes by now with write(bytes), which returns how many it took, 0
    // when the line takes none now, or -1 when it failed. ended(n) hears of each send that ended
    // with n > 0 of its bytes dropped.
    template <class Write, class Ended>
    [[gnu::hot]] Flushed Flush(Clock::time_point now, Clock::duration deadlock, Write write,
                               Ended ended) {
        Flushed result;
        while (!Empty()) {
            const ssize_t n = write(std::span(bytes_).subspan(at_));
            if (n < 0) {
                result.failed = true;
                Clear();
                break;
            }
            if (n > 0) {
                result.resumed = result.resumed || deadline_ != Clock::time_point::max();
                deadline_ = Clock::time_point::max();
                Pass(static_cast<std::size_t>(n), false, ended);
                continue;
            }
            if (deadline_ == Clock::time_point::max()) deadline_ = now + deadlock;
            if (now < deadline_) break;
            // Held off too long: this byte is lost, and the next has its own time.
            Pass(1, true, ended);
            deadline_ = Clock::time_point::max();
        }
        if (Empty()) Clear();
        return result;
    }

  private:
    struct Send {
        std::size_t left;
        std::size_t dropped;
    };

    template <class Ended>
    void Pass(std::size_t n, bool dropped, Ended& ended) {
        at_ += n;
        while (n > 0) {
            Send& send = sends_[first_];
            const std::size_t k = std::min(n, send.left);
            send.left -= k;
            if (dropped) send.dropped += k;
            n -= k;
            if (send.left > 0) break;
            if (send.dropped > 0) ended(send.dropped);
            ++first_;
        }
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    // Those not yet passed start at first_; all go at once when the line has taken every byte,
    // so a line that never sends holds no allocation here (as a deque's first block would be).
    std::vector<Send> sends_;
    std::size_t first_ = 0;
    Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace zqk
