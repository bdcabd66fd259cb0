#include "line_words.hpp"

#include <algorithm>

namespace zqk {

namespace {

bool IsControlOrSpace(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

std::string_view Trim(std::string_view s) {
    auto first = std::find_if_not(s.begin(), s.end(), IsControlOrSpace);
    // For blank text the two searches cross, first at the end and last at the beginning, hence the
    // test below.
    auto last = std::find_if_not(s.rbegin(), s.rend(), IsControlOrSpace).base();
    return first < last ? std::string_view(first, last) : std::string_view();
}

// The words into items from the first on, count the index of the last.
void Fill(std::string_view text, t_My_line_res& words) {
    std::size_t start = 0;
    for (auto p = text.find(' '); p != std::string_view::npos; p = text.find(' ', start)) {
        words.items[static_cast<std::size_t>(words.count)] = Trim(text.substr(start, p - start));
        // Words past the last item have nowhere to go; the interpreter reads only the first two.
        if (words.count == t_My_line_res::MaxWords - 1) return;
        ++words.count;
        start = p + 1;
    }
    words.items[static_cast<std::size_t>(words.count)] = text.substr(start);
}

}  // namespace

t_My_line_res SplitWords(std::string_view text) {
    t_My_line_res result;
    SplitWords(text, result);
    return result;
}

void SplitWords(std::string_view text, t_My_line_res& words) {
    // Only the words the last line had are cleared: the items past count are empty already.
    const auto last = static_cast<std::size_t>(words.count);
    words.count = 0;
    Fill(text, words);
    for (auto i = static_cast<std::size_t>(words.count) + 1; i <= last; ++i) words.items[i].clear();
}

}  // namespace zqk
