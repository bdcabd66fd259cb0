#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zqk {

// The words of one received line, split at spaces.
struct t_My_line_res {
    static constexpr int MaxWords = 51;
    // Index of the last word: the number of spaces in the line (up to MaxWords - 1). The items
    // past it are empty.
    std::int32_t count = 0;
    std::array<std::string, MaxWords> items;
};

t_My_line_res SplitWords(std::string_view text);
// The same into words, whose strings keep their room from line to line.
[[gnu::hot]] void SplitWords(std::string_view text, t_My_line_res& words);

}  // namespace zqk
