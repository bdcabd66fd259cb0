/*
 * Carries bytes between host and instrument, through ReceivedAs while Set has left a line in
 * reframe_ and as plain copies otherwise. Mismatches and overruns are only noted on the way, until
 * the owner takes them.
 */
#include "host_line.hpp"

#include "uart_model.hpp"

namespace zqk {

void HostLine::Reset() {
    reframe_.reset();
    differing_.reset();
    told_.reset();
    overran_ = overrunTold_ = false;
}

void HostLine::Set(const side::LineSettings& line) {
    // Said when bytes cross with it: a host sets its line a setting at a time.
    differing_ = line == kInstrumentLine ? std::nullopt : std::optional(line);
    // Settings that differ with the same framing are only reported; the bytes cross unchanged.
    if (!lenient_ && !SameFraming(line, kInstrumentLine)) {
        reframe_ = line;
    } else {
        reframe_.reset();
    }
}

std::vector<std::uint8_t> HostLine::FromHost(std::span<const std::uint8_t> bytes) {
    if (!reframe_) return {bytes.begin(), bytes.end()};
    return Received(*reframe_, kInstrumentLine, bytes);
}

std::vector<std::uint8_t> HostLine::ToHost(std::span<const std::uint8_t> bytes) {
    if (!reframe_) return {bytes.begin(), bytes.end()};
    return Received(kInstrumentLine, *reframe_, bytes);
}

std::vector<std::uint8_t> HostLine::Received(const side::LineSettings& from,
                                             const side::LineSettings& to,
                                             std::span<const std::uint8_t> bytes) {
    std::uint64_t dropped = 0;
    std::vector<std::uint8_t> received = ReceivedAs(from, to, bytes, kReceiverHolds, dropped);
    if (dropped > 0) Overran();
    return received;
}

bool HostLine::TakeOverrun() {
    // Later overruns stay unsaid until Reset clears both flags.
    if (!overran_ || overrunTold_) return false;
    overrunTold_ = true;
    return true;
}

std::optional<side::LineSettings> HostLine::TakeMismatch() {
    // Only the last mismatch told is remembered: lines A, B, A, each taken in turn, are told three
    // times.
    if (!differing_ || told_ == differing_) return std::nullopt;
    told_ = differing_;
    return told_;
}

}  // namespace zqk
