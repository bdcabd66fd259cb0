#pragma once

#include <cstddef>
#include <string_view>

#include "instrument.hpp"

namespace zqk::fuzz {

inline bool Digits(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max &&
           s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Empty, or "0." then 3 to 8 digits not beginning with 0, then "E+2", "E+3" or "E+4".
inline bool IsReading(std::string_view r) {
    if (r.empty()) return true;
    if (!r.starts_with("0.") || r.size() < 8) return false;
    std::string_view mantissa = r.substr(2, r.size() - 5);
    std::string_view exponent = r.substr(r.size() - 3);
    return Digits(mantissa, 3, 8) && mantissa.front() != '0' &&
           (exponent == "E+2" || exponent == "E+3" || exponent == "E+4");
}

// What the instrument draws for itself: the random digits and the readings.
inline bool DrawnInRange(const dev& d) {
    return d.RandR1 >= 0 && d.RandR1 <= 9 && d.RandR2 >= 0 && d.RandR2 <= 9 &&
           IsReading(d.Reading1) && IsReading(d.Reading2) && IsReading(d.Reading3) &&
           IsReading(d.Reading4);
}

}  // namespace zqk::fuzz
