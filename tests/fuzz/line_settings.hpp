#pragma once

#include <array>
#include <cstdint>

#include "side_channel.hpp"

namespace zqk::fuzz {

// Line settings from two bytes of input: a rate from the slowest a UART takes to the fastest a
// client may ask for, and any frame.
inline side::LineSettings Settings(std::uint8_t rate, std::uint8_t frame) {
    static constexpr std::array<unsigned, 10> kRates = {1,    50,    110,    300,     1200,
                                                        9600, 19200, 115200, 1000000, 4000000000u};
    return {kRates[rate % kRates.size()], 5 + frame % 4, "NOEMS"[(frame >> 2) % 5],
            1 + (frame >> 5) % 2,         false,         false};
}

}  // namespace zqk::fuzz
