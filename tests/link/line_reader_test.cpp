// The rule of a line read, driven with bytes and times alone.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.hpp"

namespace zqk {
namespace {

using namespace std::string_view_literals;
using State = LineReader::State;
using Clock = LineReader::Clock;

// Times are counted from the clock's epoch, so the tests never sleep or read the real clock, and
// each row gives the same result on every run.
Clock::time_point At(int ms) {
    return Clock::time_point{} + std::chrono::milliseconds(ms);
}

// What the line does at a time: bytes arrive, a wait comes back with none, a new host takes
// the line, or the next read begins.
struct Step {
    // Each kind drives one reader call: Bytes goes to Feed, Nothing to WaitEnded, NewHost to
    // NewSession and NextRead to Begin.
    enum Kind : std::uint8_t { Bytes, Nothing, NewHost, NextRead } kind;
    int atMs;
    // A view, not a copy: the text must outlive the case, which the string literals in the table
    // do. Only Bytes steps use it.
    std::string_view bytes = {};
};
// A literal without the sv suffix is cut at its first zero byte, so rows that send zero bytes must
// pass a sv literal.
Step Arrive(int atMs, std::string_view bytes) {
    return {Step::Bytes, atMs, bytes};
}
Step Nothing(int atMs) {
    return {Step::Nothing, atMs};
}

struct ReaderCase {
    const char* name;
    int missed;  // byte waits passed before the read began, at 0 ms
    std::vector<Step> steps;
    State state;
    // Compared only when the state is Came; in TimeUp rows it is left empty and not checked.
    std::string line;  // when it came
    // Gathered over all Feed calls since the last NextRead step.
    std::string left;  // the bytes it did not take
    bool dropped = false;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of a dump of the struct's bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

// Room for six bytes and an LF, so that a long line is a few bytes.
constexpr std::size_t kBufSize = 8;

class LineReaderCases : public testing::TestWithParam<ReaderCase> {};

TEST_P(LineReaderCases, KeepsTheInstrumentsRule) {
    const ReaderCase& c = GetParam();
    std::array<std::uint8_t, kBufSize> buf{};
    LineReader reader(buf);
    // Begin sets the moment from which byte waits are counted, so it precedes every step. The
    // waits already missed reduce those left: with 3, a single further miss ends the read.
    reader.Begin(At(0), c.missed);
    std::string left;
    for (const Step& step : c.steps) {
        switch (step.kind) {
            case Step::Bytes: {
                const auto bytes = std::span(
                    reinterpret_cast<const std::uint8_t*>(step.bytes.data()), step.bytes.size());
                // Feed returns how many bytes it took. It stops after the LF that ends the line or
                // at the fourth miss, so "L\nn\n" gives 2 and leaves "n\n".
                const std::size_t used = reader.Feed(bytes, At(step.atMs));
                left.append(step.bytes.substr(used));
                break;
            }
            case Step::Nothing:
                // Counts the full 200 ms waits since the last byte or the start, but at least one:
                // Nothing(800) misses four at once, while Nothing(0) still misses one.
                reader.WaitEnded(At(step.atMs));
                break;
            case Step::NewHost:
                reader.NewSession(At(step.atMs));
                break;
            case Step::NextRead:
                // Leftovers belong to the read that refused them; they are forgotten here and not
                // fed again. A skip of an overlong line, however, carries over into the next read.
                left.clear();
                reader.Begin(At(step.atMs));
                break;
        }
    }
    EXPECT_EQ(reader.state(), c.state);
    if (c.state == State::Came) {
        // The text starts at index 1 of the buffer, not 0, which is why eight bytes have room for
        // only six characters and an LF. Length leaves out the LF.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&buf[1]), reader.Length()), c.line);
    }
    EXPECT_EQ(left, c.left);
    // The first call hands over the flag and clears it, so the order of these two checks matters.
    EXPECT_EQ(reader.TakeDroppedLine(), c.dropped);
    EXPECT_FALSE(reader.TakeDroppedLine()) << "a dropped line is said once";
}

// Misses add up across the whole read, while the time of a wait starts again at each byte. Bytes
// at 250, 500 and 750 ms each come 250 ms after the last, one miss apiece; an LF at 750 still ends
// the line with three misses, but silence until 950 makes the fourth. Bytes every 150 ms miss
// nothing. An overlong line ends as Came with length 0 and the dropped flag set. A new host clears
// the partial line, the misses and the skip, but not a drop still to be told.
INSTANTIATE_TEST_SUITE_P(
    Rows, LineReaderCases,
    testing::Values(
        ReaderCase{"OneLine", 0, {Arrive(0, "n\n")}, State::Came, "n", ""},
        ReaderCase{"LfSplitAcrossChunks",
                   0,
                   {Arrive(0, "A0 "), Arrive(100, "12"), Arrive(150, "\n")},
                   State::Came,
                   "A0 12",
                   ""},
        ReaderCase{"BytesAfterTheLfAreKeptForTheNextLine",
                   0,
                   {Arrive(0, "L\nn\n")},
                   State::Came,
                   "L",
                   "n\n"},
        ReaderCase{"HighBitMaskedAndOnlyATrueLfEndsTheLine",
                   0,
                   {Arrive(0,
                           "\xC1\x8A"
                           "B\n")},
                   State::Came,
                   "A\nB",
                   ""},
        ReaderCase{"LoneLfIsAnEmptyLine", 0, {Arrive(0, "\n")}, State::Came, "", ""},
        ReaderCase{"PausesUnderFourByteWaitsInAll",
                   0,
                   {Arrive(250, "A"), Arrive(500, "0"), Arrive(750, "\n")},
                   State::Came,
                   "A0",
                   ""},
        ReaderCase{"ByteDoesNotResetTheMisses",
                   0,
                   {Arrive(250, "A"), Arrive(500, "0"), Arrive(750, " "), Nothing(950)},
                   State::TimeUp,
                   "",
                   ""},
        ReaderCase{"BytesEvery150MsNeverMissAWait",
                   0,
                   {Arrive(150, "a"), Arrive(300, "b"), Arrive(450, "c"), Arrive(600, "d"),
                    Arrive(750, "e"), Arrive(900, "\n")},
                   State::Came,
                   "abcde",
                   ""},
        ReaderCase{"SilentLineIsOneWaitForAllFour", 0, {Nothing(800)}, State::TimeUp, "", ""},
        ReaderCase{"FourthMissDropsThePartialLine",
                   0,
                   {Arrive(0, "A0 5"), Nothing(800), Arrive(900, "\n")},
                   State::TimeUp,
                   "",
                   "\n"},
        ReaderCase{"WaitEndedAtOnceMissesOne",
                   0,
                   {Nothing(0), Nothing(0), Nothing(0), Arrive(0, "L\n")},
                   State::Came,
                   "L",
                   ""},
        ReaderCase{"FourWaitsEndedAtOnceEndTheRead",
                   0,
                   {Nothing(0), Nothing(0), Nothing(0), Nothing(0)},
                   State::TimeUp,
                   "",
                   ""},
        ReaderCase{"MissedBeforeTheReadCount", 3, {Nothing(200)}, State::TimeUp, "", ""},
        ReaderCase{"AfterThreeMissesALineWithoutAPauseIsRead",
                   3,
                   {Arrive(150, "L\n")},
                   State::Came,
                   "L",
                   ""},
        // A wait that ends late and finds bytes cannot tell when they came: in time, it takes.
        ReaderCase{"BytesFoundLateCountAsInTime", 3, {Arrive(900, "L\n")}, State::Came, "L", ""},
        ReaderCase{"MoreThanThreeMissedCountAsThree", 9, {Arrive(0, "L\n")}, State::Came, "L", ""},
        ReaderCase{"ZeroByteIsAMissNeverStored",
                   0,
                   {Arrive(0,
                           "A\0\0\0"
                           "0\n"sv)},
                   State::Came,
                   "A0",
                   ""},
        ReaderCase{"FourthZeroByteDropsTheLineAndLeavesTheRest",
                   0,
                   {Arrive(0,
                           "A\0\0\0\0"
                           "0\n"sv)},
                   State::TimeUp,
                   "",
                   "0\n"},
        ReaderCase{"ZeroBytesAndWaitsAddUp",
                   0,
                   {Arrive(250, "A\0\0"sv), Nothing(450)},
                   State::TimeUp,
                   "",
                   ""},
        ReaderCase{"LongestLineFits", 0, {Arrive(0, "abcdef\n")}, State::Came, "abcdef", ""},
        ReaderCase{"LineTooLongIsDroppedWhole",
                   0,
                   {Arrive(0, "abcdefg\nL\n")},
                   State::Came,
                   "",
                   "L\n",
                   true},
        ReaderCase{"TailOfALongLineInALaterChunkIsDroppedToo",
                   0,
                   {Arrive(0, "abcdefghij"), Arrive(100, "kl\nL\n")},
                   State::Came,
                   "",
                   "L\n",
                   true},
        ReaderCase{"TailOfALongLineInALaterReadIsDroppedToo",
                   0,
                   {Arrive(0, "abcdefghij"),
                    Nothing(800),
                    {Step::NextRead, 900},
                    Arrive(900, "tail\nL\n")},
                   State::Came,
                   "",
                   "L\n",
                   true},
        ReaderCase{"NewHostStartsANewLine",
                   0,
                   {Arrive(0, "A0 "), {Step::NewHost, 100}, Arrive(100, "n\n")},
                   State::Came,
                   "n",
                   ""},
        ReaderCase{"NewHostStartsTheMissesAfresh",
                   0,
                   {Arrive(250, "A"),
                    Arrive(500, "B"),
                    Arrive(750, "C"),
                    {Step::NewHost, 760},
                    Nothing(1360),
                    Arrive(1400, "n\n")},
                   State::Came,
                   "n",
                   ""},
        ReaderCase{"NewHostEndsTheSkipOfALongLine",
                   0,
                   {Arrive(0, "abcdefghij"), {Step::NewHost, 10}, Arrive(10, "n\n")},
                   State::Came,
                   "n",
                   "",
                   true}),
    [](const testing::TestParamInfo<ReaderCase>& row) { return std::string(row.param.name); });

// Follows one reader through a late byte, a wait cut short and a new read. In each state Deadline
// is the last reference time plus 200 ms for every miss still allowed, while NextByteDeadline is
// the end of the current wait alone.
TEST(LineReader, DeadlinesCountTheWaitsLeftFromTheLastByte) {
    std::array<std::uint8_t, kBufSize> buf{};
    LineReader reader(buf);
    reader.Begin(At(1000));
    EXPECT_EQ(reader.NextByteDeadline(), At(1200));
    EXPECT_EQ(reader.Deadline(), At(1800)) << "a silent line wakes once a line's time-out";
    // The byte comes 250 ms after the start, so one wait has passed. Three remain and count from
    // the byte: 1250 + 3 * 200 = 1850.
    reader.Feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("A"), 1),
                At(1250));
    EXPECT_EQ(reader.Misses(), 1);
    EXPECT_EQ(reader.NextByteDeadline(), At(1450));
    EXPECT_EQ(reader.Deadline(), At(1850));
    // Only 50 ms have gone by, yet a miss is counted and the reference time moves to 1300, which
    // leaves 1300 + 2 * 200 = 1700.
    reader.WaitEnded(At(1300));
    EXPECT_EQ(reader.Misses(), 2) << "a wait that ended early misses one";
    EXPECT_EQ(reader.Deadline(), At(1700));
    // Begin replaces the old count of misses rather than adding to it: two are left, so 2000 + 2 *
    // 200 = 2400.
    reader.Begin(At(2000), 2);
    EXPECT_EQ(reader.Deadline(), At(2400)) << "the waits missed before the read are gone";
}

}  // namespace
}  // namespace zqk
