#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "instrument_line.hpp"
#include "side_channel.hpp"

namespace zqk {

// What a receiver holds for its reader, as a driver's buffer does: at a slow rate one byte sent
// is read as thousands of framing errors, and a line is not to hold them for days.
inline constexpr std::size_t kReceiverHolds = 4096;

// True when bytes sent with one setting arrive as sent with the other: same rate and frame.
bool SameFraming(const side::LineSettings& a, const side::LineSettings& b);

// What a UART set to `to` receives when one set to `from` sends bytes back to back on an idle
// line: each byte framed (start bit, data bits from the lowest, parity, stop bits) at the
// sender's rate, and sampled at the receiver's own from the middle of each start bit on. A
// parity error passes the byte as it came (nothing is checked); a stop bit found low is a
// framing error, received as a zero byte, as Linux hands one on. Deterministic: the same bytes
// always give the same result. A receiver holds at most `holds` bytes, as a driver's buffer
// does: past that the oldest go, and `dropped` grows by how many.
std::vector<std::uint8_t> ReceivedAs(const side::LineSettings& from, const side::LineSettings& to,
                                     std::span<const std::uint8_t> bytes, std::size_t holds,
                                     std::uint64_t& dropped);
// The same, all of it: for settings whose rates differ little.
std::vector<std::uint8_t> ReceivedAs(const side::LineSettings& from, const side::LineSettings& to,
                                     std::span<const std::uint8_t> bytes);

// "the host's line is 115200 baud 8N1 without RTS/CTS; the instrument's is 9600 7E2 RTS/CTS"
std::string MismatchMessage(const side::LineSettings& host);

}  // namespace zqk
