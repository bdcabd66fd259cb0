// Arbitrary bytes and waits through the link's framer: whatever arrives, each read leaves Count
// and Line describing one line, its words the way the interpreter expects, and the same line as
// a framer given the bytes one at a time.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "line_read.hpp"
#include "line_words.hpp"
#include "still_clock.hpp"
#include "zqk_3907.hpp"

namespace zqk {
namespace {

std::size_t CountOf(std::string_view text, char c) {
    std::size_t n = 0;
    for (auto at = text.find(c); at != std::string_view::npos; at = text.find(c, at + 1)) ++n;
    return n;
}

// A link and its line, kept from one input to the next, as a new link clears its 64 KiB buffer;
// Restart puts them back as new.
struct Framed {
    explicit Framed(std::size_t maxChunk) {
        // Room for a few lines past the link's buffer.
        auto owned = std::make_unique<fuzz::FuzzLine>(1 << 17, maxChunk);
        port = owned.get();
        framer = std::make_unique<T_zqk_3907>(std::move(owned), "FUZZ");
    }

    void Restart() {
        // An LF ends whatever line the last input left half read, even one skipped for its
        // length.
        static constexpr std::uint8_t lf[] = {'\n'};
        port->Play(lf);
        test::ReadLine(*framer, test::StillClock::Instance());
        framer->Line.clear();
    }

    fuzz::FuzzLine* port = nullptr;
    std::unique_ptr<T_zqk_3907> framer;
};

// Bytes in chunks as they come, and the same a byte at a time.
Framed chunked(4096);
Framed single(1);

// The words of each line, in one record as the engine keeps them.
t_My_line_res words;

void Restart() {
    chunked.Restart();
    single.Restart();
}

}  // namespace
}  // namespace zqk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    using fuzz::Require;
    Restart();
    T_zqk_3907& framer = *chunked.framer;
    fuzz::FuzzLine* port = chunked.port;
    port->Play(std::span(data, size));
    single.port->Play(std::span(data, size));
    // The last line read; a read that finds no line must leave Line so. Compared in full once
    // after each line, so that the check stays linear in the input.
    std::string lastLine;
    bool compared = true;
    // Until the script is used up; once at least, so that a silent line is read too.
    while (!port->Done() || port->calls == 0) {
        const bool read = test::ReadLine(framer, test::StillClock::Instance());
        Require(read == (framer.Count > 0), "ReadLine is true exactly when Count > 0");
        Require(test::ReadLine(*single.framer, test::StillClock::Instance()) == read &&
                    single.framer->Count == framer.Count &&
                    std::memcmp(&single.framer->Buf[1], &framer.Buf[1], framer.Count) == 0,
                "chunks frame as bytes one at a time do");
        if (!read) {
            Require(framer.Line.size() == lastLine.size(), "no line keeps Line");
            if (!compared) {
                Require(framer.Line == lastLine, "no line keeps Line");
                compared = true;
            }
            continue;
        }
        lastLine = framer.Line;
        compared = false;
        Require(framer.Count <= T_zqk_3907::BufSize - 2, "Count fits the buffer with its LF");
        Require(framer.Line.size() == framer.Count &&
                    std::memcmp(framer.Line.data(), &framer.Buf[1], framer.Count) == 0,
                "Line is Buf[1..Count]");
        Require(CountOf(framer.Line, '\n') <= port->maskedLfs, "an LF in Line came as 0x8A");
        SplitWords(framer.Line, words);
        const auto spaces = static_cast<std::int32_t>(
            std::min<std::size_t>(CountOf(framer.Line, ' '), t_My_line_res::MaxWords - 1));
        Require(words.count == spaces, "count is the number of spaces, up to 50");
        Require(std::all_of(words.items.begin() + spaces + 1, words.items.end(),
                            [](const std::string& item) { return item.empty(); }),
                "items past the count are empty");
    }
    Require(single.port->Done(), "chunks frame as bytes one at a time do");
    return 0;
}

#if defined(ZQK_LIBFUZZER)
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// The link reads a run byte by byte, so an input that begins a long one costs as much as a few
// hundred short inputs, and most mutations keep the beginning. Left alone, such inputs took
// most of the fuzzer's time; so all but one in 32 of the mutations that begin a run past 255
// bytes cut it to at most 255.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (size >= 4 && data[0] == 0xFF && data[1] != 0 && seed % 32 != 0) data[1] = 0;
    return size;
}
#endif
