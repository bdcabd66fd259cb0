/*
 * Checks the escaping helpers and the log that Transcript appends to a file, one JSON object per
 * line. The escaping tests are tables of bytes and the text expected for them. The Transcript
 * tests hand batches of events straight to Consume, with no simulator running. One fixes the start
 * time, so that the whole file can be compared exactly. The others cover the two ways a failure is
 * reported: an exception when the file cannot be opened, a callback when a later write fails.
 */
#include "transcript.hpp"

#include "text_forms.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zqk {
namespace {

TEST(JsonString, EscapesWhatJsonNeedsAndEveryByteOutsidePrintableAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"n", R"("n")"},
        {"A1 5\r", R"("A1 5\u000d")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\x7f\x80\xff", R"("\u007f\u0080\u00ff")"},
        {"", R"("")"},
    };
    for (const auto& [bytes, json] : cases) EXPECT_EQ(JsonString(bytes), json);
}

// Runs of plain bytes between escapes, at the start, at the end, alone or not at all; text
// added after what out held.
TEST(EscapeText, EscapesEveryByteOutsidePrintableAsciiAndTheBackslash) {
    // Tab, CR and LF take their short forms, other bytes \x and two upper-case hex digits: 0x1f
    // gives \x1F. Space and ~ are the two ends of the printable range and stay as they are.
    // Doubling the backslash keeps a typed backslash and n apart from a real line feed.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"ZQK 3907 (ver.10.14)", "ZQK 3907 (ver.10.14)"},
        {"A1 5\r\n", "A1 5\\r\\n"},
        {"\r\n", "\\r\\n"},
        {"\ta\\b\t", "\\ta\\\\b\\t"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1f \x7f\x80\xff~", "\\x1F \\x7F\\x80\\xFF~"},
        {"\\\\", "\\\\\\\\"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(EscapeText(bytes), text);
        std::string out = "< ";
        AppendEscaped(out, bytes);
        EXPECT_EQ(out, "< " + text);
    }
}

TEST(Transcript, AppendsOneObjectPerEventWithSecondsSinceItsStart) {
    // The process id in the name keeps test runs at the same time out of each other's file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zqk-transcript-" + std::to_string(getpid())))
            .string();
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // transcript opens the file. Finding it first in the result shows that the file is appended
    // to, not truncated.
    std::ofstream(path) << "{\"earlier\": true}\n";
    const Transcript::Clock::time_point start{};
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    {
        // The clock passed in gives the start, so "t" depends on the events' own times alone:
        // at(1233) is written as 1.233.
        Transcript transcript(path, {}, [&] { return start; });
        transcript.Consume({{at(0), event::Opened{"/dev/pts/3"}}}, 0);
        transcript.Consume(
            {{at(1233), event::Host{{HostNews::Kind::Attached}}},
             {at(1233), event::Host{{HostNews::Kind::LineSet, {9600, 7, 'E', 2, true, false}}}},
             {at(1234), event::Received{"T 60"}},
             {at(1234), event::Changed{"Total", "60"}},
             {at(1234), event::Refreshed{}}},
            0);
        // The 2 is the number of events lost before this batch. It gets a "dropped" line ahead of
        // the batch's own events.
        transcript.Consume({{at(1235), event::Sent{"ZQK 3907 (ver.10.14)"}},
                            {at(1235), event::Failed{"'6O' is not a valid integer value."}}},
                           2);
        // The flag on the second Controlled event turns its "ev" from "ctl" into "scenario".
        transcript.Consume({{at(1240), event::Controlled{"tick 2"}},
                            {at(1240), event::Controlled{"power off", true}},
                            {at(1240), event::Powered{false}},
                            {at(1240), event::Closed{}}},
                           0);
        // Each batch is on disk as soon as it is consumed.
        std::ifstream early(path);
        std::string line;
        int lines = 0;
        while (std::getline(early, line)) ++lines;
        // One earlier line, five from the first two batches, since Refreshed writes none, three
        // with the dropped line, and four from the last: 13.
        EXPECT_EQ(lines, 13);
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::vector<std::string> expected = {
        R"j({"earlier": true})j",
        R"j({"t": 0.000, "ev": "open", "port": "/dev/pts/3"})j",
        R"j({"t": 1.233, "ev": "host", "news": "attached"})j",
        R"j({"t": 1.233, "ev": "host", "line": "9600 7E2 rtscts"})j",
        R"j({"t": 1.234, "ev": "rx", "line": "T 60"})j",
        R"j({"t": 1.234, "ev": "state", "field": "Total", "value": "60"})j",
        R"j({"t": 1.235, "ev": "dropped", "events": 2})j",
        R"j({"t": 1.235, "ev": "tx", "line": "ZQK 3907 (ver.10.14)"})j",
        R"j({"t": 1.235, "ev": "error", "message": "'6O' is not a valid integer value."})j",
        R"j({"t": 1.240, "ev": "ctl", "command": "tick 2"})j",
        R"j({"t": 1.240, "ev": "scenario", "command": "power off"})j",
        R"j({"t": 1.240, "ev": "power", "on": false})j",
        R"j({"t": 1.240, "ev": "close"})j",
    };
    EXPECT_EQ(lines, expected);
    std::filesystem::remove(path);
}

TEST(Transcript, FileThatCannotBeOpenedIsNamedWithTheReason) {
    try {
        Transcript transcript("/nonexistent-dir/t.jsonl");
        // Reached only if the constructor did not throw.
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/t.jsonl"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

TEST(Transcript, WritesThatFailAreSaidWhenTheyStartToFailNotEachTime) {
    // A write to a FIFO nobody reads fails; it must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string fifo =
        (std::filesystem::temp_directory_path() / ("zqk-fifo-" + std::to_string(getpid())))
            .string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto openReader = [&] { return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
    // A FIFO opened for writing only needs a reader, or the open waits or fails, so this end is
    // opened before the transcript. O_NONBLOCK lets the reading end open without waiting for a
    // writer in turn.
    int reader = openReader();
    std::vector<std::string> said;
    Transcript transcript(fifo, [&](const std::string& message) { said.push_back(message); });
    const EventBatch batch = {{Transcript::Clock::now(), event::Received{"n"}},
                              {Transcript::Clock::now(), event::Received{"n"}}};
    transcript.Consume(batch, 0);
    EXPECT_TRUE(said.empty());
    ::close(reader);
    // With the reader gone both batches fail, yet one message is expected for the two.
    transcript.Consume(batch, 0);
    transcript.Consume(batch, 0);
    const std::string failure = "cannot write the transcript " + fifo +
                                ": Broken pipe; its events are lost until it can be written again";
    EXPECT_EQ(said, std::vector<std::string>{failure});
    // A new reader lets one batch through, which ends the first spell of failure. Closing it again
    // starts a second, and that one is reported anew.
    reader = openReader();
    transcript.Consume(batch, 0);
    ::close(reader);
    transcript.Consume(batch, 0);
    EXPECT_EQ(said, std::vector<std::string>(2, failure)) << "said again after a write got through";
    std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace zqk
