/*
 * Checks the command interpreter on a bare device state, with no line, clock or thread around it.
 * A line is split into words and handed to Interpret, which changes the dev it is given and fills
 * the replies; the tests then look at the replies, the fields, or both. Random draws come from a
 * fixed list, so the readings a run starts with can be written out in full. The last tests cover
 * the conversion of number arguments, the error a bad one raises, and the text shown for such an
 * error.
 */
#include "interpreter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fixed_random.hpp"

namespace zqk {
namespace {

// Runs one line against d and returns its replies as strings of their own, so a result stays valid
// after the next call reuses the shared storage. A ConvertError from Interpret passes through to
// the caller.
std::vector<std::string> Send(dev& d, std::string_view line, RandomSource& random) {
    // One for all, as the simulator keeps it: each command's replies are its own, whatever the
    // one before left in the lines' storage.
    static Replies replies;
    // Clearing before the call rather than after it also covers a line that threw and never
    // reached the return.
    replies.Clear();
    Interpret(d, SplitWords(line), random, replies);
    return {replies.begin(), replies.end()};
}

// One row of the table: a fresh device gets the lines of before, then line, and only the replies
// to line are compared.
struct CommandCase {
    const char* name;
    std::vector<std::string> before;  // lines sent first
    std::string line;
    // An empty string is a reply without text, while an empty list is no reply at all: "R" before
    // any "G" gives {""}, and "X 1" gives {}.
    std::vector<std::string> replies;
};

// Only the TEST_P rows use this fixture, and they run under the name Rows/CommandTable. The plain
// TESTs below share the word CommandTable but take no parameter.
class CommandTable : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, RepliesAsTheInstrumentDoes) {
    const CommandCase& c = GetParam();
    dev d;
    // Draws of 0 make every reading "0.999E+2"; set readings by hand where a case needs more.
    test::FixedRandom random;
    // Replies to the preparing lines are thrown away; what counts is the state they leave in d.
    for (const auto& line : c.before) Send(d, line, random);
    EXPECT_EQ(Send(d, c.line, random), c.replies);
}

using Lines = std::vector<std::string>;
// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandTable,
    testing::Values(CommandCase{"DebugMode", {}, "vutra", {"DEBUGMODE"}},
                    CommandCase{"DebugModeWithArgument", {}, "vutra 1", {"DEBUGMODE"}},
                    CommandCase{"Identity", {}, "n", {"ZQK 3907 (ver.10.14)"}},
                    CommandCase{"IdentityWithTrailingSpace", {}, "n ", {"ZQK 3907 (ver.10.14)"}},
                    CommandCase{"LeadingSpaceIsNoCommand", {}, " n", {}},
                    CommandCase{"CaseMatters", {}, "N", {}}, CommandCase{"LowerG", {}, "g", {}},
                    CommandCase{"LowerA0", {}, "a0", {}},
                    CommandCase{"OneWordWithCrIsNoCommand", {}, "n\r", {}},
                    CommandCase{"ElapsedAtStart", {}, "L", {"0"}},
                    CommandCase{"ElapsedRightAfterGo", {"T 5", "G"}, "L", {"0"}},
                    CommandCase{"ReadingBeforeGoIsEmpty", {}, "R", {""}},
                    CommandCase{"ReadingAfterGo", {"G"}, "R", {"0.999E+2"}},
                    CommandCase{
                        "ReadingMode3AnswersTwo", {"M3", "G"}, "R", {"0.999E+2", "0.999E+2"}},
                    CommandCase{"ReadingMode4AnswersOne", {"M4", "G"}, "R", {"0.999E+2"}},
                    CommandCase{"PulsesBeforeAnyTickAreEmpty", {"M5", "G"}, "P", {"", ""}},
                    CommandCase{"PulsesMode4AnswersTwo", {"M4"}, "P", {"", ""}},
                    CommandCase{"PulsesMode3AnswersOne", {"M3"}, "P", {""}},
                    CommandCase{"P1BeforeAnyTick", {}, "P1", {""}},
                    CommandCase{"P2BeforeAnyTick", {}, "P2", {""}},
                    CommandCase{"DigitsBeforeAnyTick", {}, "R1", {"0"}},
                    CommandCase{"R2", {}, "R2", {"0"}},
                    CommandCase{"SettersAnswerNothing", {}, "A0 5", {}},
                    CommandCase{"UnknownWord", {}, "X 1", {}}),
    [](const auto& param) { return param.param.name; });

// The simulator tells changes only after a command that says it may have made some.
TEST(CommandTable, ACommandThatSaysItChangedNothingLeavesTheStateAsItWas) {
    // The lines run in this order on one device, so each starts from what the ones before it left.
    // "S" has to come after "G": on a device that is not running it would change nothing, and the
    // check on commands without replies would fail.
    const char* lines[] = {"vutra", "n",    "A0 1", "A1 2", "A2 3", "A3 4", "F1 5", "F2 6",
                           "G",     "j1 7", "j2 8", "K0 9", "K1 a", "K2 b", "K3 c", "K4 d",
                           "L",     "M0",   "M1",   "M2",   "M3",   "M4",   "M5",   "S",
                           "T 9",   "R",    "R1",   "R2",   "P",    "P1",   "P2",   "X 1"};
    test::FixedRandom random({3, 1, 4, 1, 5, 9, 2, 6});
    dev d;
    d.Reading1 = d.Reading3 = "old";
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const dev before = d;
        Replies replies;
        const bool changed = Interpret(d, SplitWords(line), random, replies);
        // The check goes one way: a command may report a change that left the state equal, but a
        // change it fails to report is an error.
        if (!changed) {
            EXPECT_EQ(d, before);
        }
        // Each setter here sets a new value.
        if (replies.empty() && std::string_view(line) != "X 1") {
            // Together with the check above, this means a command without replies must both change
            // the state and say so.
            EXPECT_NE(d, before);
        }
    }
}

// Words one letter or digit away from a row, or a row's word with more or less to it: none is a
// command, so none answers or changes anything.
TEST(CommandTable, WordsBesideARowAreNoCommand) {
    // Some neighbours are neighbours in character code: "/" comes just before "0", so "A/", "K/"
    // and "M/" probe the lower end of a digit range as "A4", "K5" and "M6" probe the upper. "\xC1"
    // is "A" with its high bit set.
    const char* words[] = {"",    "v",    "vutr", "vutraa", "vutrb", "nn",  "n0", "A",  "A4",
                           "A/",  "A00",  "F",    "F0",     "F3",    "G0",  "GG", "j",  "j0",
                           "j3",  "K",    "K5",   "K/",     "L0",    "LL",  "M",  "M6", "M/",
                           "S1",  "T1",   "R0",   "R3",     "RR",    "R11", "P0", "P3", "PP",
                           "P11", "\xC1", "B",    "a1",     "k0",    "m0",  "r",  "p1"};
    test::FixedRandom random;
    for (const char* word : words) {
        SCOPED_TRACE(testing::PrintToString(std::string(word)));
        dev d;
        const dev before = d;
        Replies replies;
        // The argument is there so that a word wrongly taken for a setter would store "5" and show
        // up in the comparison of states.
        EXPECT_FALSE(Interpret(d, SplitWords(std::string(word) + " 5"), random, replies));
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(d, before);
    }
}

struct StoreCase {
    const char* line;
    // Points to the member the line should set, so one loop can prepare and check a different
    // field for each row.
    std::string dev::*field;
    const char* value;
};

TEST(CommandTable, SettersStoreTheArgumentAsItArrives) {
    const StoreCase cases[] = {
        {"A0 12.5", &dev::A0, "12.5"},
        {"A1 x", &dev::A1, "x"},
        {"A2 -3", &dev::A2, "-3"},
        {"A3 7", &dev::A3, "7"},
        {"F1 0.1", &dev::F1, "0.1"},
        {"F2 9", &dev::F2, "9"},
        {"j1 1500", &dev::HV1, "1500"},
        {"j2 1600", &dev::HV2, "1600"},
        {"K0 a", &dev::K0, "a"},
        {"K1 b", &dev::K1, "b"},
        {"K2 c", &dev::K2, "c"},
        {"K3 d", &dev::K3, "d"},
        {"K4 e", &dev::K4, "e"},
        // No argument stores the empty string; a CR stays in the last word.
        {"A0", &dev::A0, ""},
        {"A0 5\r", &dev::A0, "5\r"},
        // Words after the second are ignored; two spaces make an empty argument.
        {"A1 5 6", &dev::A1, "5"},
        {"A1  5", &dev::A1, ""},
    };
    test::FixedRandom random;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        dev d;
        // A value no row stores, so that the rows expecting an empty string prove a store took
        // place and not just a field left at its start.
        d.*c.field = "old";
        EXPECT_TRUE(Send(d, c.line, random).empty());
        EXPECT_EQ(d.*c.field, c.value);
    }
}

TEST(CommandTable, ModeCodesFollowTheInstrumentsOwnNumbering) {
    // The code is not the digit plus one: "M2" gives 5, while "M3" and "M4" give 3 and 4. Replies
    // to "R" and "P" depend on these codes, not on the digit sent.
    const std::pair<const char*, int> cases[] = {{"M0", 1}, {"M1", 2}, {"M2", 5},
                                                 {"M3", 3}, {"M4", 4}, {"M5", 6}};
    test::FixedRandom random;
    for (const auto& [line, code] : cases) {
        SCOPED_TRACE(line);
        dev d;
        Send(d, line, random);
        EXPECT_EQ(d.Mode, code);
    }
    // A fresh device is needed here, since its Mode of 0 is a code that none of the six commands
    // sets.
    dev d;
    Send(d, "M6", random);
    EXPECT_EQ(d.Mode, 0) << "M6 is no command";
}

TEST(CommandTable, GoStartsARunWithFreshReadingsAndStopKeepsTheCount) {
    dev d;
    // Each field gets a value that a reset would visibly alter, so the checks after "G" can tell a
    // field that was kept from one that was cleared.
    d.Total = 60;
    d.Elapsed = 12;
    d.Reading3 = "keep3";
    d.Reading4 = "keep4";
    d.RandR1 = 7;
    // "G" takes two draws for each reading. The second pair, 6 and 2, gives 6 + 999 = 1005 and 2 +
    // 2 = 4, hence "0.1005E+4".
    test::FixedRandom random({5, 1, 6, 2});
    Send(d, "G", random);
    EXPECT_TRUE(d.Running);
    EXPECT_EQ(d.Elapsed, 0);
    EXPECT_EQ(d.Total, 60);
    EXPECT_EQ(d.Reading1, "0.1004E+3");  // 5 + 999, 1 + 2: drawn in this order
    EXPECT_EQ(d.Reading2, "0.1005E+4");
    EXPECT_EQ(d.Reading3, "keep3");
    EXPECT_EQ(d.Reading4, "keep4");
    EXPECT_EQ(d.RandR1, 7);

    // Nothing ticks here, so the count is set by hand; "S" must leave it for "L" to answer.
    d.Elapsed = 9;
    Send(d, "S", random);
    EXPECT_FALSE(d.Running);
    EXPECT_EQ(Send(d, "L", random), std::vector<std::string>{"9"});
}

TEST(CommandTable, ReadingsAnswerWhatTheStateHolds) {
    dev d;
    d.Reading1 = "r1";
    d.Reading2 = "r2";
    d.Reading3 = "r3";
    d.Reading4 = "r4";
    d.RandR1 = 4;
    // The longest number there is, sign and all.
    d.RandR2 = std::numeric_limits<std::int32_t>::min();
    d.Elapsed = -5;
    test::FixedRandom random;
    const std::pair<const char*, Lines> cases[] = {
        {"P1", {"r3"}}, {"P2", {"r4"}}, {"R1", {"4"}}, {"R2", {"-2147483648"}}, {"L", {"-5"}},
    };
    for (const auto& [line, replies] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Send(d, line, random), replies);
    }
    // Covers the six codes the commands can set and the 0 a device starts with. Only 3 makes "R"
    // answer twice, and only 4 and 6 make "P" do so.
    for (int mode = 0; mode <= 6; ++mode) {
        SCOPED_TRACE(mode);
        d.Mode = mode;
        EXPECT_EQ(Send(d, "R", random), (mode == 3 ? Lines{"r1", "r2"} : Lines{"r1"}));
        EXPECT_EQ(Send(d, "P", random), (mode == 4 || mode == 6 ? Lines{"r3", "r4"} : Lines{"r3"}));
    }
}

struct IntCase {
    const char* text;
    std::optional<std::int32_t> value;  // nullopt: not an integer
};

TEST(StrToInt, FollowsTheInstrumentsRules) {
    // Decimal numbers must fit the signed range, but hexadecimal ones may fill all 32 bits and are
    // read as a signed pattern: "$FFFFFFFF" is -1. A sign applies after that, so "-0x80000000"
    // wraps back to INT32_MIN. Size is judged by value, not by digits: "$000000001" is 1, while
    // "$100000000" needs a 33rd bit and is refused.
    const IntCase cases[] = {
        {"60", 60},
        {"0060", 60},
        {"+60", 60},
        {"-60", -60},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"$3C", 60},
        {"0x3c", 60},
        {"0X3C", 60},
        {"x3c", 60},
        {"X3c", 60},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"-$1", -1},
        {"-0x80000000", INT32_MIN},
        {"+$10", 16},
        {"$000000001", 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"$100000000", std::nullopt},
        {"6O", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"x", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"60\r", std::nullopt},
        {"60 ", std::nullopt},
        {" 60", std::nullopt},
        {"6.0", std::nullopt},
        {"$G", std::nullopt},
        {"0x-1", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        if (c.value) {
            EXPECT_EQ(StrToInt(c.text), *c.value);
        } else {
            EXPECT_THROW(StrToInt(c.text), ConvertError);
        }
    }
}

TEST(TotalCommand, BadArgumentLeavesTotalAndNamesTheArgument) {
    using namespace std::string_literals;
    // Both sides are std::string, not const char*, because two rows hold a NUL, at which a C
    // string would end.
    const std::pair<std::string, std::string> cases[] = {
        {"T 6O", "'6O' is not a valid integer value"},
        {"T", "'' is not a valid integer value"},
        {"T 60\r", "'60\r' is not a valid integer value"},
        {"T 2147483648", "'2147483648' is not a valid integer value"},
        // A NUL (a byte the line masked to 0) ends no message.
        {"T 6\0Z"s, "'6\0Z' is not a valid integer value"s},
        {"T \0"s, "'\0' is not a valid integer value"s},
    };
    test::FixedRandom random;
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        dev d;
        // A starting value that is neither zero nor in any row, so a Total cleared or half
        // converted before the throw would be noticed.
        d.Total = 7;
        try {
            Send(d, line, random);
            // Reached only when Send returns normally. The failure it records does not end the
            // test, so Total is still checked for that row.
            ADD_FAILURE() << "no error";
        } catch (const ConvertError& e) {
            EXPECT_EQ(e.message(), message);
        }
        EXPECT_EQ(d.Total, 7);
    }
    dev d;
    Send(d, "T 60", random);
    EXPECT_EQ(d.Total, 60);
}

TEST(ShownMessage, AddsAFullStopOnlyAfterACharacterThatSortsAfterIt) {
    // Only the last character decides, by its code: a quote and a comma lie below the full stop
    // and get none, while a slash, one above it, does. The "\r" inside the second message
    // therefore plays no part, and an empty message has no last character and stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"'6O' is not a valid integer value", "'6O' is not a valid integer value."},
        {"'60\r' is not a valid integer value", "'60\r' is not a valid integer value."},
        {"ends in a stop.", "ends in a stop."},
        {"ends in a comma,", "ends in a comma,"},
        {"ends in a quote'", "ends in a quote'"},
        {"ends in a digit 5", "ends in a digit 5."},
        {"ends in a slash/", "ends in a slash/."},
        {"", ""},
    };
    for (const auto& [message, shown] : cases) EXPECT_EQ(ShownMessage(message), shown);
}

}  // namespace
}  // namespace zqk
