#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "instrument.hpp"
#include "integer_text.hpp"
#include "line_words.hpp"
#include "random.hpp"

namespace zqk {

// The word that puts the instrument in debug mode; its bare line is kept out of the log.
inline constexpr std::string_view kDebugAccessWord = "vutra";
inline constexpr std::string_view kIdentity = "ZQK 3907 (ver.10.14)";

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
