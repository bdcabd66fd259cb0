#include "line_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zqk {
namespace {

using Words = std::vector<std::string>;

// Checks the words from the first to the last, and that every item after the last is empty.
void ExpectWords(const t_My_line_res& got, const Words& want) {
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.count, static_cast<int>(want.size()) - 1);
    for (std::size_t i = 0; i < got.items.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_EQ(got.items[i], i < want.size() ? want[i] : std::string());
    }
}

// "w0 w1 ... w(n-1)" and its words.
std::pair<std::string, Words> Numbered(int n) {
    std::pair<std::string, Words> result;
    for (int i = 0; i < n; ++i) {
        result.second.push_back("w" + std::to_string(i));
        result.first += (i ? " " : "") + result.second.back();
    }
    return result;
}

TEST(SplitWords, SplitsAtSpacesAndTrimsEveryWordButTheLast) {
    const struct {
        std::string text;
        Words words;
    } cases[] = {
        {"", {""}},
        {"n", {"n"}},
        {"A0 12.5", {"A0", "12.5"}},
        {"T  60", {"T", "", "60"}},
        {" n", {"", "n"}},
        {"n ", {"n", ""}},
        {"A0\t 5\r", {"A0", "5\r"}},
        {"\tA0\r \t5\r", {"A0", "\t5\r"}},
        {"\x01"
         "A0\x1F 5",
         {"A0", "5"}},
        {"A\tB C", {"A\tB", "C"}},
        {"\r", {"\r"}},
        {"A\nB", {"A\nB"}},
        {"\x7F"
         "A \x7F",
         {"\x7F"
          "A",
          "\x7F"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        ExpectWords(SplitWords(c.text), c.words);
    }
}

TEST(SplitWords, FiftySpacesFillEveryItem) {
    auto [text, words] = Numbered(51);
    words.back() += "\r";
    ExpectWords(SplitWords(text + "\r"), words);
    ExpectWords(SplitWords(std::string(50, ' ')), Words(51));
}

// Past 50 spaces there is no item left: the 51st word is kept, trimmed as any word followed
// by another, and the words after it are dropped.
TEST(SplitWords, WordsPastTheLastItemAreDropped) {
    for (int n : {52, 53, 80}) {
        SCOPED_TRACE(std::to_string(n) + " words");
        auto [text, words] = Numbered(n);
        words.resize(51);
        ExpectWords(SplitWords(text), words);
    }
    auto [text, words] = Numbered(51);
    words.back() = "w50";
    ExpectWords(SplitWords(text + "\t w51\r"), words);
    ExpectWords(SplitWords(std::string(80, ' ')), Words(51));
}

// The engine splits every line into the same record, which clears only the words the last line
// had: a shorter line leaves nothing of a longer one, whatever came before.
TEST(SplitWords, NoWordOfALongerLineSurvivesAShorterOne) {
    auto [full, fullWords] = Numbered(51);
    auto [over, overWords] = Numbered(80);
    overWords.resize(51);
    const std::pair<std::string, Words> lines[] = {
        {"A0 1 2 3", {"A0", "1", "2", "3"}},
        {"n", {"n"}},
        {full, fullWords},
        {"T 5", {"T", "5"}},
        {over, overWords},
        {"", {""}},
        {std::string(50, ' '), Words(51)},
        {"G", {"G"}},
    };
    t_My_line_res words;
    for (const auto& [text, want] : lines) {
        SCOPED_TRACE(testing::PrintToString(text));
        SplitWords(text, words);
        ExpectWords(words, want);
    }
}

}  // namespace
}  // namespace zqk
