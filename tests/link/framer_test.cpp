/*
 * Plays scripts of bytes and empty waits to a link and checks what ReadLine makes of them: whether
 * a line came, its text and the time spent waiting. A script only queues input on the port and the
 * later ReadLine call consumes it, so scripting comes first. The rule under test is that a read
 * ends at an LF or at its fourth miss, where a 200 ms wait without bytes and a received zero byte
 * each count as one miss. The table covers single reads on a fresh link; the tests after it cover
 * what one read leaves behind for the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scripted_link.hpp"

namespace zqk {
namespace {

using namespace std::string_view_literals;
using test::Letters;
using test::ScriptedLink;
using test::ScriptedPort;

// One ReadLine on a fresh link. When nothing is read, Line stays as it started.
struct ReadCase {
    const char* name;
    std::function<void(ScriptedPort&)> script;
    // False when the read gave up on its fourth miss, and also for a bare LF.
    bool read;
    std::string line;
    // Sum of the empty waits at 200 ms each, so 600 means three. Zero bytes are misses too but add
    // no time here.
    long long waitedMs;
};

class ReadOneLine : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadOneLine, FramesAsTheInstrumentDoes) {
    const ReadCase& c = GetParam();
    ScriptedLink s;
    c.script(s.port);
    EXPECT_EQ(s.ReadLine(), c.read);
    EXPECT_EQ(s.link.Line, c.line);
    EXPECT_EQ(s.port.waitedMs, c.waitedMs);
}

// The last argument names each test after its row, so row names must be unique and valid as
// GoogleTest names.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadOneLine,
    testing::Values(
        ReadCase{"OneWord", [](auto& p) { p.Bytes("n\n"); }, true, "n", 0},
        ReadCase{"TwoWords", [](auto& p) { p.Bytes("A0 12.5\n"); }, true, "A0 12.5", 0},
        ReadCase{"TwoSpacesGiveAnEmptyWord", [](auto& p) { p.Bytes("T  60\n"); }, true, "T  60", 0},
        ReadCase{"CrBeforeLfStaysInTheLastWord", [](auto& p) { p.Bytes("n\r\n"); }, true, "n\r", 0},
        ReadCase{"CrAloneIsALine", [](auto& p) { p.Bytes("\r\n"); }, true, "\r", 0},
        ReadCase{"LoneLfIsNoLine", [](auto& p) { p.Bytes("\n"); }, false, "", 0},
        ReadCase{"SilentHostCostsFourWaits", [](auto&) {}, false, "", 800},
        ReadCase{"StartAfterThreeEmptyWaits", [](auto& p) { p.Timeouts(3).Bytes("L\n"); }, true,
                 "L", 600},
        ReadCase{"PausesInsideTheLineUnderFour",
                 [](auto& p) { p.Bytes("A").Timeouts(1).Bytes("0").Timeouts(2).Bytes(" 5\n"); },
                 true, "A0 5", 600},
        ReadCase{"PartialLineDroppedOnTheFourthWait", [](auto& p) { p.Bytes("A0 5"); }, false, "",
                 800},
        ReadCase{"ByteDoesNotResetTheWaits",
                 [](auto& p) { p.Timeouts(2).Bytes("A").Timeouts(2).Bytes("\n"); }, false, "", 800},
        ReadCase{"HighBitMasked", [](auto& p) { p.Bytes("\xC1\xB0 5\n"); }, true, "A0 5", 0},
        ReadCase{"MaskedSpaceSplits",
                 [](auto& p) {
                     // The top bit is cleared: 0xA0 & 0x7F is 0x20, a space. The literal is split
                     // because the hex escape would otherwise swallow the 5 as another digit.
                     p.Bytes(
                         "A0\xA0"
                         "5\n");
                 },
                 true, "A0 5", 0},
        ReadCase{"HighBitLfDoesNotEndTheLine",
                 [](auto& p) {
                     // 0x8A masks to 0x0A, yet the line goes on: the end is decided on the raw
                     // byte, and the masked LF is stored as text.
                     p.Bytes(
                         "A\x8A"
                         "B\n");
                 },
                 true, "A\nB", 0},
        ReadCase{"ZeroByteNotStored",
                 [](auto& p) {
                     // The sv suffix carries the length; read as a plain C string, the script
                     // would stop at its zero byte. The split keeps the zero escape from merging
                     // with the digit 0 after it.
                     p.Bytes(
                         "A\0"
                         "0\n"sv);
                 },
                 true, "A0", 0},
        ReadCase{"FourZeroBytesDropTheLine",
                 [](auto& p) {
                     p.Bytes(
                         "A\0\0\0\0"
                         "0\n"sv);
                 },
                 false, "", 0},
        ReadCase{"ZeroBytesAndWaitsAddUp",
                 [](auto& p) {
                     // Two waits (400 ms) and two zero bytes make four misses, so the read ends
                     // before it reaches the digit 0.
                     p.Timeouts(2).Bytes(
                         "A\0\0"
                         "0\n"sv);
                 },
                 false, "", 400}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ReadLine, NoLineKeepsThePreviousLine) {
    const struct {
        const char* name;
        std::function<void(ScriptedPort&)> script;
    } cases[] = {
        {"lone LF", [](auto& p) { p.Bytes("\n"); }},
        {"four waits", [](auto& p) { p.Timeouts(4); }},
        {"partial line", [](auto& p) { p.Bytes("n"); }},
        {"zero bytes", [](auto& p) { p.Bytes("\0\0\0\0"sv); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink s;
        // A good read first gives Line a known value; on a fresh link, a kept Line and a cleared
        // one would both be empty.
        s.port.Bytes("A0 12.5\n");
        ASSERT_TRUE(s.ReadLine());
        c.script(s.port);
        EXPECT_FALSE(s.ReadLine());
        EXPECT_EQ(s.link.Line, "A0 12.5");
    }
}

TEST(ReadLine, LinesArrivingTogetherComeFromSuccessiveCallsWithoutWaiting) {
    ScriptedLink s;
    s.port.Bytes("L\nn\n");
    ASSERT_TRUE(s.ReadLine());
    EXPECT_EQ(s.link.Line, "L");
    ASSERT_TRUE(s.ReadLine());
    EXPECT_EQ(s.link.Line, "n");
    EXPECT_EQ(s.port.waitedMs, 0);
    EXPECT_EQ(s.port.receiveCalls, 2) << "one read a line: the bytes came in one chunk";
}

// A line that ends on its fourth miss inside a chunk leaves the rest of the chunk for the next.
TEST(ReadLine, RestOfAChunkAfterTheFourthMissBeginsTheNextLine) {
    const struct {
        const char* name;
        std::function<void(ScriptedPort&)> script;
    } cases[] = {
        {"four zero bytes",
         [](auto& p) {
             p.Bytes(
                 "A\0\0\0\0"
                 "0\n"sv);
         }},
        {"waits, then zero bytes",
         [](auto& p) {
             p.Bytes("A").Timeouts(2).Bytes(
                 "\0\0"
                 "0\n"sv);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink s;
        c.script(s.port);
        EXPECT_FALSE(s.ReadLine());
        ASSERT_TRUE(s.ReadLine());
        EXPECT_EQ(s.link.Line, "0");
    }
}

TEST(ReadLine, RestOfADroppedPartialLineBeginsTheNextLine) {
    ScriptedLink s;
    // The four waits discard "A0 ", and the bytes after them count as a new line, unlike the tail
    // of an overlong line.
    s.port.Bytes("A0 ").Timeouts(4).Bytes("5\n");
    EXPECT_FALSE(s.ReadLine());
    ASSERT_TRUE(s.ReadLine());
    EXPECT_EQ(s.link.Line, "5");
}

// Buf holds 65,535 bytes of a line, its LF included; a longer line is dropped whole.
TEST(ReadLine, LineTooLongForBufIsDroppedWholeAndTheNextLineIsRead) {
    // With the LF, 65534 letters take exactly 65,535 bytes and fit; 65535 letters need one more
    // and do not.
    const struct {
        std::size_t length;
        bool fits;
    } cases[] = {{65533, true}, {65534, true}, {65535, false}, {65536, false}, {200000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("line of " + std::to_string(c.length));
        ScriptedLink s;
        const std::string text = Letters(c.length);
        s.port.Bytes(text).Bytes("\nL\n");
        ASSERT_EQ(s.ReadLine(), c.fits);
        if (c.fits) {
            EXPECT_EQ(s.link.Count, c.length);
            EXPECT_TRUE(test::SameBytes(s.link.Line, text));
        } else {
            EXPECT_EQ(s.link.Line, "");
        }
        ASSERT_TRUE(s.ReadLine());
        EXPECT_EQ(s.link.Line, "L");
    }
}

TEST(ReadLine, TailOfAnOverlongLineArrivingLaterIsDroppedToo) {
    ScriptedLink s;
    // The first read gives up on the four waits while already past the limit. The second spends
    // itself on "tail" up to its LF and reports no line, so only the third returns "L".
    s.port.Bytes(Letters(70000)).Timeouts(4).Bytes("tail\nL\n");
    EXPECT_FALSE(s.ReadLine());
    EXPECT_FALSE(s.ReadLine());
    ASSERT_TRUE(s.ReadLine());
    EXPECT_EQ(s.link.Line, "L");
}

}  // namespace
}  // namespace zqk
