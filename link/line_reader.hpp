#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "line_clock.hpp"

namespace zqk {

// The rule of one line read, fed the bytes that arrive and the time; it does no I/O. Each byte
// is waited for at most ByteTimeout; a wait that passes with nothing is a miss, and so is a zero
// byte. Misses count from the start of the read and a byte never resets them: the fourth ends
// the read and drops what it gathered. A read ends at the LF, and bytes after it are left to
// the caller for the next line. A line too long for the buffer is dropped whole, its tail up to
// its LF included, even when that tail comes in a later read.
class LineReader {
  public:
    using Clock = LineClock::Clock;
    static constexpr Clock::duration ByteTimeout = std::chrono::milliseconds(200);
    static constexpr int MissesPerLine = 4;

    enum class State : std::uint8_t {
        // Waiting for more bytes, until Deadline().
        Reading,
        // The LF came: the line is Length() bytes at buffer positions 1.., without its LF
        // (Length() 0 for a lone LF or a line dropped as too long).
        Came,
        // The fourth miss: the bytes gathered are dropped.
        TimeUp,
    };

    // Stores the line at positions 1.. of buf, as the instrument's buffer holds it; position 0
    // is never used.
    explicit LineReader(std::span<std::uint8_t> buf) : buf_(buf) {}

    // Starts a read at now, missed of its byte waits passed already (at most three count).
    void Begin(Clock::time_point now, int missed = 0);
    // Takes the bytes that arrived by now, one at a time; returns how many it used. It stops
    // after the LF or the fourth miss; the rest are the next line's.
    [[gnu::hot]] std::size_t Feed(std::span<const std::uint8_t> bytes, Clock::time_point now);
    // A wait for bytes ended at now with none: it timed out, or the port had none to give.
    // It misses the byte waits that passed since the last byte, one at least.
    void WaitEnded(Clock::time_point now);
    // A new host took the line: what the last one left unfinished does not start its first
    // line, and the read's waits start afresh at now.
    void NewSession(Clock::time_point now);

    State state() const { return state_; }
    bool Reading() const { return state_ == State::Reading; }
    int Misses() const { return misses_; }
    // The line's length once it came.
    std::size_t Length() const { return state_ == State::Came && stored_ > 0 ? stored_ - 1 : 0; }
    // When the next byte wait runs out with no byte.
    Clock::time_point NextByteDeadline() const { return waitFrom_ + ByteTimeout; }
    // When the line's time is up if no byte comes: all the waits left, from the last byte.
    Clock::time_point Deadline() const {
        return waitFrom_ + ByteTimeout * (MissesPerLine - misses_);
    }
    // The time of the last byte, or of the read's start: Feed at this time misses nothing.
    Clock::time_point WaitFrom() const { return waitFrom_; }
    // True once for each line dropped as too long since the last call.
    bool TakeDroppedLine() { return std::exchange(droppedLine_, false); }

  private:
    void Miss(int n);

    std::span<std::uint8_t> buf_;
    State state_ = State::TimeUp;
    int misses_ = 0;
    // Bytes stored, the LF included.
    std::size_t stored_ = 0;
    Clock::time_point waitFrom_{};
    // Set while the tail of a line too long for the buffer is skipped, up to its LF.
    bool overflowing_ = false;
    bool droppedLine_ = false;
};

}  // namespace zqk
