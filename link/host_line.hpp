#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "side_channel.hpp"

namespace zqk {

// The host's line settings as the instrument's UART meets them: what the two make of the bytes
// between them, and the difference, to be said once when bytes cross. Its owner guards it.
class HostLine {
  public:
    // When lenient, bytes cross untouched whatever the settings.
    explicit HostLine(bool lenient) : lenient_(lenient) {}

    // A new host: nothing is known of its line.
    void Reset();
    // The host set its line.
    void Set(const side::LineSettings& line);
    // True when the bytes are made over: the framing differs and the line is not lenient.
    bool Reframes() const { return reframe_.has_value(); }
    // What the instrument receives of the host's bytes, and the host of the instrument's: at
    // most kReceiverHolds of them a call, the last.
    std::vector<std::uint8_t> FromHost(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> ToHost(std::span<const std::uint8_t> bytes);
    // The host's line, when it differs from the instrument's and was not said since it was set
    // so; called as bytes cross.
    [[gnu::hot]] std::optional<side::LineSettings> TakeMismatch();

    // Bytes were dropped from a full receiver, here or in the owner's own buffer.
    void Overran() { overran_ = true; }
    // True once a host when bytes were dropped so: the owner says so then.
    [[gnu::hot]] bool TakeOverrun();

  private:
    std::vector<std::uint8_t> Received(const side::LineSettings& from, const side::LineSettings& to,
                                       std::span<const std::uint8_t> bytes);

    const bool lenient_;
    // The host's line: while its framing differs and bytes are made over; while it differs at
    // all; and as the mismatch last told.
    std::optional<side::LineSettings> reframe_;
    std::optional<side::LineSettings> differing_;
    std::optional<side::LineSettings> told_;
    bool overran_ = false;
    bool overrunTold_ = false;
};

}  // namespace zqk
