// The headless program end to end, with a host on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pty_pair.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

namespace fs = std::filesystem;
using test::HostEnd;
using test::PtyPair;
using test::SimProcess;
using test::TempDir;
using namespace std::chrono_literals;

// The simulator on a new pseudo-terminal behind a symlink, open and ready for a host.
class HeadlessOnPty : public testing::Test {
  protected:
    void SetUp() override {
        // The event's prefix "# open " is seven characters long, so "# open /dev/pts/4" leaves
        // "/dev/pts/4" in slave. Waiting here also means that the link exists before a test body
        // opens it.
        auto open = sim.WaitFor("# open ");
        ASSERT_TRUE(open) << sim.Stderr();
        slave = open->substr(7);
    }

    // Declaration order matters: link is built from dir and sim is started with link. Destruction
    // runs in reverse, so the simulator goes before the directory that holds its link.
    TempDir dir;
    std::string link = dir / "zqk";
    SimProcess sim{{"--headless", "--pty", link}};
    std::string slave;
};

TEST_F(HeadlessOnPty, HostSessionGetsEveryReplyAndTheEventsTellWhatHappened) {
    EXPECT_EQ(fs::read_symlink(link).string(), slave);
    HostEnd host(link);
    host.Write("n\n");
    EXPECT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n");
    host.Write("vutra\n");
    EXPECT_EQ(host.ReadLine(), "DEBUGMODE\r\n");
    // Five lines in one write, of which only L answers, so reading its "0" proves that the four
    // before it were taken too. The first ends in CR LF and the third character of the second is
    // the letter O, not a zero: the event list below expects the CR kept as part of the value and
    // the time refused.
    host.Write("A1 5\r\nT 6O\nM3\nj1 1500\nL\n");
    EXPECT_EQ(host.ReadLine(), "0\r\n");
    host.Write("R\n");
    EXPECT_EQ(host.ReadLine(), "\r\n") << "no reading before the first run";
    EXPECT_EQ(host.ReadLine(), "\r\n") << "mode 3 answers two";

    // host stays open until the end of the test, so no "# host detached" comes before "# closed"
    // in the list below.
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    // The whole output in order, so an extra, missing or swapped event fails the test. "vutra"
    // shows up only through its reply: no "< vutra" is expected.
    const std::vector<std::string> expected = {
        "# open " + slave,
        "# host attached",
        "< n",
        "> ZQK 3907 (ver.10.14)",
        "> DEBUGMODE",
        "< A1 5\\r",
        "= A1 5\\r",
        "< T 6O",
        "! '6O' is not a valid integer value.",
        "< M3",
        "= Mode 3",
        "< j1 1500",
        "= HV1 1500",
        "< L",
        "> 0",
        "< R",
        "> ",
        "> ",
        "# closed",
    };
    EXPECT_EQ(sim.Lines, expected);
    // symlink_status looks at the link itself. A plain exists(link) would follow it and also be
    // false for a link left dangling after its terminal has gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link goes with the simulator";
}

TEST(HeadlessMessages, ANulTheLineMadeOfAByteIsKeptWholeInTheEventsAndTheTranscript) {
    TempDir dir;
    const std::string link = dir / "zqk";
    const std::string transcript = dir / "run.jsonl";
    SimProcess sim({"--headless", "--pty", link, "--transcript", transcript});
    ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
    HostEnd host(link);
    // The line keeps 7 bits of a byte: 0x80 arrives as a NUL.
    host.Write("T 6\x80Z\nT \x80\nL\n");
    // L is the last line sent, so its reply shows that both T lines were handled before the signal
    // stops the simulator.
    EXPECT_EQ(host.ReadLine(), "0\r\n");
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    std::vector<std::string> errors;
    for (const auto& line : sim.Lines) {
        if (line.starts_with("!")) errors.push_back(line);
    }
    // An event shows the NUL as the four visible characters \x00. Text cut at the NUL would lose
    // the Z and the rest of the message, and would not match.
    EXPECT_EQ(errors, (std::vector<std::string>{"! '6\\x00Z' is not a valid integer value.",
                                                "! '\\x00' is not a valid integer value."}));
    std::ifstream in(transcript);
    const std::string records(std::istreambuf_iterator<char>(in), {});
    for (const std::string message : {R"("message": "'6\u0000Z' is not a valid integer value.")",
                                      R"("message": "'\u0000' is not a valid integer value.")"}) {
        EXPECT_NE(records.find(message), std::string::npos) << message << "\n" << records;
    }
}

TEST_F(HeadlessOnPty, MeasurementKeepsWallClockTimeWhileTheHostIsSilent) {
    {
        // The inner scope closes the host's end before the clock starts. Waiting for the run to
        // begin first keeps that close from coming before G has been carried out.
        HostEnd host(link);
        host.Write("T 2\nG\n");
        ASSERT_TRUE(sim.WaitFor("= Running true"));
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.WaitFor("= Running false"));
    // Two ticks of a second each, the first somewhere within its second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    // A new open after the run: L now answers 2, the time set with T 2, so both seconds were
    // counted with no host attached.
    HostEnd host(link);
    host.Write("L\n");
    EXPECT_EQ(host.ReadLine(), "2\r\n");
}

TEST_F(HeadlessOnPty, HostMayCloseAndReopenThePort) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HostEnd host(link);
        host.Write("n\n");
        EXPECT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n");
    }
    // SIGINT has to end the simulator as SIGTERM does in the other tests, with status 0 and "#
    // closed" as the last event.
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    for (const auto& line : sim.Lines) EXPECT_FALSE(line.starts_with("!")) << line;
    EXPECT_EQ(sim.Lines.back(), "# closed");
}

TEST_F(HeadlessOnPty, ReadingsAfterARunHaveTheInstrumentsForm) {
    HostEnd host(link);
    host.Write("M5\nT 1\nG\n");
    ASSERT_TRUE(sim.WaitFor("= Running false"));
    host.Write("P\nR1\n");
    // Three to eight digits after the point, the first not zero, and an exponent of 2 to 4: from
    // 0.100E+2, which is 10, to just under 10000. regex_match must cover the whole reply, its CR
    // LF included.
    const std::regex reading(R"(0\.[1-9][0-9]{2,7}E\+[234]\r\n)");
    EXPECT_TRUE(std::regex_match(host.ReadLine(), reading));
    EXPECT_TRUE(std::regex_match(host.ReadLine(), reading));
    EXPECT_TRUE(std::regex_match(host.ReadLine(), std::regex("[0-9]\r\n")));
}

TEST(HeadlessPtyLink, ReplacesASymlinkButNeverAnythingElse) {
    TempDir dir;
    const std::string stale = dir / "stale";
    fs::create_symlink("/dev/null", stale);
    {
        SimProcess sim({"--headless", "--pty", stale});
        ASSERT_TRUE(sim.WaitFor("# open "));
        EXPECT_NE(fs::read_symlink(stale), "/dev/null");
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), 0);
    }
    const std::string file = dir / "file";
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the simulator starts.
    std::ofstream(file) << "keep me";
    SimProcess sim({"--headless", "--pty", file});
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_NE(sim.Stderr().find(file), std::string::npos);
    std::ifstream in(file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST(HeadlessPort, PortThatCannotBeOpenedIsNamedWithTheReason) {
    TempDir dir;
    const std::string regular = dir / "plain-file";
    std::ofstream(regular) << "";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--headless", "--device", "/dev/zqk-no-such-port"},
         "cannot open /dev/zqk-no-such-port: no such device"},
        {{"--headless", "--device", regular}, "cannot open " + regular + ": not a serial device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        SimProcess sim(c.args);
        EXPECT_EQ(sim.Wait(), 1);
        // The whole of standard error is compared, so nothing may be printed besides this one
        // line. Status 1 is for a port that fails to open; bad options give 2.
        EXPECT_EQ(sim.Stderr(), "zqk3907-sim: " + c.message + "\n");
        EXPECT_TRUE(sim.Lines.empty());
    }
}

TEST(HeadlessPort, SecondSimulatorCannotTakeAPortInUse) {
    PtyPair pty;
    const std::string name = pty.SlavePath();
    SimProcess first({"--headless", "--device", name});
    // The second simulator may start only once the first has the port, or either of them could be
    // the one refused.
    ASSERT_TRUE(first.WaitFor("# open "));
    SimProcess second({"--headless", "--device", name});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Stderr().find("in use"), std::string::npos);
}

TEST(HeadlessPort, HostEndGoingAwayIsSaidOnceAndTheSimulatorStaysUp) {
    PtyPair pty;
    const std::string name = pty.SlavePath();
    SimProcess sim({"--headless", "--device", name});
    ASSERT_TRUE(sim.WaitFor("# open "));
    pty.CloseMaster();
    auto lost = sim.WaitFor("! ");
    ASSERT_TRUE(lost);
    EXPECT_NE(lost->find(name), std::string::npos) << *lost;
    // An empty result is the pass here: no further event of any kind within a second and a half of
    // the loss.
    EXPECT_FALSE(sim.NextLine(1500ms)) << "said once, not on every read";
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(CommandLine, BadOptionsGiveOneLineNamingThemAndStatus2) {
    // Covers values out of range or not a number, missing values, unknown options, two ports at
    // once and options that do not fit the chosen port. With no port given at all, the option
    // named is --headless itself.
    const struct {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{"--headless", "--port", "12"}, "--port"},
        {{"--headless", "--port", "x"}, "--port"},
        {{"--headless", "--port"}, "--port"},
        {{"--headless", "--bogus"}, "--bogus"},
        {{"--headless"}, "--headless"},
        {{"--headless", "--port", "1", "--pty"}, "--pty"},
        {{"--headless", "--pty", "--speed", "0"}, "--speed"},
        {{"--headless", "--pty", "--speed", "fast"}, "--speed"},
        {{"--headless", "--pty", "--seed", "abc"}, "--seed"},
        {{"--headless", "--pty", "--seed", "-1"}, "--seed"},
        {{"--headless", "--tcp", "70000"}, "--tcp"},
        {{"--headless", "--tcp", "host:"}, "--tcp"},
        {{"--headless", "--pty", "--poll-ms", "-1"}, "--poll-ms"},
        {{"--headless", "--pty", "--reply-delay", "5:x"}, "--reply-delay"},
        {{"--headless", "--pty", "--transcript"}, "--transcript"},
        {{"--headless", "--pty", "--tcp-idle", "5"}, "--tcp-idle"},
        {{"--headless", "--tcp", "0", "--tcp-idle", "0"}, "--tcp-idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        SimProcess sim(c.args);
        EXPECT_EQ(sim.Wait(), 2);
        std::string err = sim.Stderr();
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        // The first LF must be the last character: "abc\n" has it at 3, which is 4 - 1. Empty
        // output would pass as well, since npos equals 0 - 1, so the check above is needed with
        // this one.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
    SimProcess help({"--help"});
    EXPECT_EQ(help.Wait(), 0);
    std::string text;
    for (const auto& line : help.Lines) text += line + "\n";
    for (const char* option : {"--headless", "--port", "--device", "--pty", "--version"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    SimProcess version({"--version"});
    EXPECT_EQ(version.Wait(), 0);
    // ASSERT, because the next line indexes the second element.
    ASSERT_EQ(version.Lines.size(), 2u);
    EXPECT_NE(version.Lines[1].find("ZQK 3907 (ver.10.14)"), std::string::npos);
}

}  // namespace
}  // namespace zqk

namespace zqk {
namespace {

TEST(HeadlessOutput, AReaderThatStopsReadingDoesNotStopTheInstrument) {
    test::TempDir dir;
    const std::string link = dir / "zqk";
    test::SimProcess sim({"--headless", "--pty", link, "--poll-ms", "0"});
    ASSERT_TRUE(sim.WaitFor("# open "));
    test::HostEnd host(link);
    // Far more event text than a pipe holds, while the test reads none of it.
    const std::string value(200, 'v');
    // Each A0 line is over 200 characters, so the received lines alone make more than 400,000
    // bytes of events, against the 64 KiB a Linux pipe holds by default.
    for (int i = 0; i < 2000; ++i) host.Write("A0 " + std::to_string(i) + value + "\nL\n");
    // Only the terminal is read here, not the event pipe. ASSERT ends the test at the first wrong
    // reply instead of failing for each one after it.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(host.ReadLine(), "0\r\n") << i;
    host.Write("n\n");
    EXPECT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n");
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(sim.Lines.back(), "# closed");
    EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), "< L"), 2000) << "none lost";
}

}  // namespace
}  // namespace zqk
