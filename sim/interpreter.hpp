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

// The reply lines of one command. Clear keeps the lines' storage, so that the same replies
// again need no memory of their own.
class Replies {
  public:
    // A new, empty line at the end.
    std::string& Add() {
        if (count_ == lines_.size()) lines_.emplace_back();
        std::string& line = lines_[count_++];
        line.clear();
        return line;
    }
    void Clear() { count_ = 0; }
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    const std::string* begin() const { return lines_.data(); }
    const std::string* end() const { return lines_.data() + count_; }

  private:
    std::vector<std::string> lines_;
    std::size_t count_ = 0;
};

// Carries out the command that the line's first word names and puts its reply lines in out,
// after those there. True when it may have changed the state: a command that answers changes
// nothing. Throws ConvertError for a bad "T" argument, leaving the state as it was.
[[gnu::hot]] bool Interpret(dev& instrument, const t_My_line_res& words, RandomSource& random,
                            Replies& out);

}  // namespace zqk
