#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "line_read.hpp"
#include "scripted_port.hpp"
#include "still_clock.hpp"
#include "zqk_3907.hpp"

namespace zqk::test {

// A link over a scripted line, with the script at hand; its waits are the script's alone.
struct ScriptedLink {
    ScriptedLink() : ScriptedLink(std::make_unique<ScriptedPort>()) {}

    // One line read, its waits the script's.
    bool ReadLine() { return test::ReadLine(link, StillClock::Instance()); }

    ScriptedPort& port;
    T_zqk_3907 link;

  private:
    explicit ScriptedLink(std::unique_ptr<ScriptedPort> owned)
        : port(*owned), link(std::move(owned), "COM1") {}
};

// Compares long byte strings without printing them: the sizes and the first difference.
inline testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (g == got.end() && w == want.end()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << (g - got.begin());
}

// n letters a..z over and over: a long text whose order shows.
inline std::string Letters(std::size_t n) {
    std::string text(n, ' ');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

}  // namespace zqk::test
