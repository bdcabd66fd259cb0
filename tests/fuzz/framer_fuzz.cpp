// Arbitrary bytes and waits through the link's framer: whatever arrives, each read leaves Count,
// Line and Words describing one line the way the interpreter expects.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "zqk_3907.hpp"

namespace zqk {
namespace {

bool SameWords(const t_My_line_res& a, const t_My_line_res& b) {
    return a.count == b.count && a.items == b.items;
}

}  // namespace
}  // namespace zqk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    using fuzz::Require;
    // Room for a few lines past the link's 65,536-byte buffer.
    auto owned = std::make_unique<fuzz::FuzzLine>(std::span(data, size), 1 << 17);
    fuzz::FuzzLine& port = *owned;
    auto link = std::make_unique<T_zqk_3907>(std::move(owned), "FUZZ");
    // What the last line read left; a read that finds no line must not change it. Compared in
    // full once after each line, so that the check stays linear in the input.
    std::string lastLine;
    t_My_line_res lastWords;
    bool compared = true;
    // Until the script is used up; once at least, so that a silent line is read too.
    while (!port.Done() || port.calls == 0) {
        const bool read = link->ReadLine();
        Require(read == (link->Count > 0), "ReadLine is true exactly when Count > 0");
        if (!read) {
            Require(link->Line.size() == lastLine.size() && link->Words.count == lastWords.count,
                    "no line keeps Line and Words");
            if (!compared) {
                Require(link->Line == lastLine && SameWords(link->Words, lastWords),
                        "no line keeps Line and Words");
                compared = true;
            }
            continue;
        }
        lastLine = link->Line;
        lastWords = link->Words;
        compared = false;
        Require(link->Count <= T_zqk_3907::BufSize - 2, "Count fits the buffer with its LF");
        Require(link->Line.size() == link->Count &&
                    std::memcmp(link->Line.data(), &link->Buf[1], link->Count) == 0,
                "Line is Buf[1..Count]");
        Require(static_cast<std::size_t>(std::count(link->Line.begin(), link->Line.end(), '\n')) <=
                    port.maskedLfs,
                "an LF in Line came as 0x8A");
        Require(SameWords(link->Words, T_zqk_3907::SplitWords(link->Line)),
                "Words is SplitWords(Line)");
        Require(link->Words.count >= 0 && link->Words.count < t_My_line_res::MaxWords,
                "count is 0..50");
        for (std::size_t i = static_cast<std::size_t>(link->Words.count) + 1;
             i < link->Words.items.size(); ++i) {
            Require(link->Words.items[i].empty(), "items past count are empty");
        }
    }
    return 0;
}
