#pragma once

#include <chrono>

#include "side_channel.hpp"

namespace zqk {

// The instrument's own line: 9600 baud, 7 data bits, even parity, 2 stop bits, RTS/CTS and no
// XON/XOFF. Everything that sets, checks or tells the line takes it from here.
inline constexpr side::LineSettings kInstrumentLine{9600, 7, 'E', 2, true, false};

// The bits of one character on a line: start bit, data bits, parity bit if any, stop bits.
constexpr int CharacterBits(const side::LineSettings& line) {
    return 1 + line.dataBits + (line.parity == 'N' ? 0 : 1) + line.stopBits;
}

// How long one character takes on a line.
constexpr std::chrono::nanoseconds CharacterTime(const side::LineSettings& line) {
    return std::chrono::nanoseconds(CharacterBits(line) * 1'000'000'000LL / line.baud);
}

}  // namespace zqk
