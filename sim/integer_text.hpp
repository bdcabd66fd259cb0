// The run-time library's rules for text as integers, as the instrument's program inherits them,
// and its error box's way with a message.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zqk {

// A "T" argument that is not an integer.
class ConvertError : public std::runtime_error {
  public:
    explicit ConvertError(std::string_view text);
    // The message with every byte of the argument; what() ends at the first NUL.
    const std::string& message() const { return message_; }

  private:
    std::string message_;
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

}  // namespace zqk
