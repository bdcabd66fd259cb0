#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "instrument.hpp"
#include "line_words.hpp"
#include "random.hpp"

namespace zqk {

// The word that puts the instrument in debug mode; its bare line is kept out of the log.
inline constexpr std::string_view kDebugAccessWord = "vutra";
inline constexpr std::string_view kIdentity = "ZQK 3907 (ver.10.14)";

// A "T" argument that is not an integer.
class ConvertError : public std::runtime_error {
  public:
    explicit ConvertError(std::string_view text);
};

// The value of a hexadecimal digit in either case; -1 for any other byte.
int HexValue(char c);

// The instrument's string-to-integer rules: optional sign, then decimal digits within 32 bits,
// or "$", "x" or "0x" and up to 32 bits of hexadecimal taken as a bit pattern.
std::int32_t StrToInt(std::string_view text);
// The same, without throwing: nullopt for text that is no integer.
std::optional<std::int32_t> ParseInt(std::string_view text);

// An error message as the error box shows it: a full stop is added when the last character
// sorts after one.
std::string ShownMessage(std::string_view message);

// Carries out the command that the line's first word names and returns the reply lines.
// Throws ConvertError for a bad "T" argument, leaving the state as it was.
std::vector<std::string> Interpret(dev& instrument, const t_My_line_res& words,
                                   RandomSource& random);

}  // namespace zqk
