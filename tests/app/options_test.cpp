// What the window's panel shows of the command line: the settings that differ from their
// defaults, typed as they would be given again.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"

namespace zqk {
namespace {

ProgramOptions Parse(const std::vector<std::string_view>& args) {
    return ParseOptions(std::span<const std::string_view>(args));
}

// The words of text, split at spaces.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t space = std::min(text.find(' ', at), text.size());
        words.emplace_back(text.substr(at, space - at));
        at = space + 1;
    }
    return words;
}

TEST(ChangedOptions, NamesEachSettingAsTypedAndNothingAtItsDefault) {
    const struct {
        std::vector<std::string_view> args;
        std::string shown;
    } cases[] = {
        {{"--pty"}, ""},
        {{"--pty", "--poll-ms", "35", "--speed", "1"}, ""},
        {{"--pty", "--seed", "0"}, "--seed 0"},
        {{"--pty", "--seed", "18446744073709551615"}, "--seed 18446744073709551615"},
        {{"--pty", "--speed", "0.01"}, "--speed 0.01"},
        {{"--pty", "--pace"}, "--pace"},
        {{"--pty", "--lenient-line"}, "--lenient-line"},
        {{"--pty", "--reply-delay", "0:0"}, ""},
        {{"--pty", "--reply-delay", "5"}, "--reply-delay 5"},
        {{"--pty", "--reply-delay", "0:7"}, "--reply-delay 0:7"},
        {{"--pty", "--poll-ms", "0"}, "--poll-ms 0"},
        {{"--tcp", "0", "--tcp-idle", "0.25"}, "--tcp-idle 0.25"},
        {{"--pty", "--transcript", "/tmp/a b.jsonl"}, "--transcript /tmp/a b.jsonl"},
        {{"--pty", "--control", "/tmp/zqk.ctl"}, "--control /tmp/zqk.ctl"},
        // In the order --help lists them, whatever the order given.
        {{"--control", "c", "--poll-ms", "1", "--seed", "3", "--tcp", "0", "--tcp-idle", "2"},
         "--tcp-idle 2 --seed 3 --poll-ms 1 --control c"},
    };
    for (const auto& c : cases) {
        std::string given;
        for (auto word : c.args) given += std::string(word) + " ";
        SCOPED_TRACE(given);
        EXPECT_EQ(ChangedOptions(Parse(c.args)), c.shown);
    }
}

// What is shown, given again with the same port, shows the same: nothing is lost or misread.
TEST(ChangedOptions, ReadsBackAsTheSameOptions) {
    const std::vector<std::string_view> all = {
        "--rfc2217", "0",     "--tcp-idle",   "86400",          "--seed",        "42",
        "--speed",   "1000",  "--pace",       "--lenient-line", "--reply-delay", "600000:1",
        "--poll-ms", "60000", "--transcript", "t.jsonl",        "--control",     "c.sock"};
    const std::string shown = ChangedOptions(Parse(all));
    ASSERT_EQ(Words(shown).size(), all.size() - 2) << shown;
    std::vector<std::string> again = {"--rfc2217", "0"};
    for (auto& word : Words(shown)) again.push_back(word);
    const std::vector<std::string_view> views(again.begin(), again.end());
    EXPECT_EQ(ChangedOptions(Parse(views)), shown);
}

}  // namespace
}  // namespace zqk
