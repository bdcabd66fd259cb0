// The options a host's test suite uses, end to end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_process.hpp"
#include "socket_client.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the simulator as a child process with one set of options at a time and checks what a host
// or a shell would see: event lines, standard error, exit status and replies on the line. A test
// that expects a port waits for the "# open" line before it connects, as that line tells that the
// port exists and, for TCP, which number it got; the number is what follows the last colon.
// Refused command lines are waited for until they exit instead. Sessions on a pseudo-terminal
// mostly go through PtySession, which gives each a folder and a link of its own.
int PortOf(const std::string& openLine) {
    return std::stoi(openLine.substr(openLine.rfind(':') + 1));
}

TEST(TcpOption, HostsComeAndGoOneAtATimeAndTheStateStays) {
    // Port 0 lets the system choose a free port, so runs side by side do not collide; the number
    // is read back from the open line.
    SimProcess sim({"--headless", "--tcp", "0"});
    auto open = sim.WaitFor("# open tcp 127.0.0.1:");
    ASSERT_TRUE(open) << sim.Stderr();
    const int port = PortOf(*open);
    {
        auto host = SocketClient::Tcp(port);
        ASSERT_TRUE(host.Connected());
        host.Send("n\nA0 7\n");
        EXPECT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n");
        // Waits until the setting has taken effect, so that the second host arrives at a simulator
        // whose state has already changed.
        ASSERT_TRUE(sim.WaitFor("= A0 7"));

        auto second = SocketClient::Tcp(port);
        EXPECT_EQ(second.ReadLine(), "") << "a second host is closed at once";
        host.Send("L\n");
        EXPECT_EQ(host.ReadLine(), "0\r\n") << "the first host is still served";
    }
    // The block's end has let go of both clients, which frees the one place: this connection is
    // served where the second was not.
    auto again = SocketClient::Tcp(port);
    again.Send("T 5\nn\n");
    EXPECT_EQ(again.ReadLine(), "ZQK 3907 (ver.10.14)\r\n");
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    // Counted after the exit, over the whole run: a new host does not cause the field to be set or
    // reported a second time.
    EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), "= A0 7"), 1);
}

TEST(TcpOption, ListensOnLoopbackUnlessToldAndSaysSoWhenNot) {
    const struct {
        std::string address;
        std::string bound;
        bool noted;
    } cases[] = {
        {"0", "# open tcp 127.0.0.1:", false},
        {"0.0.0.0:0", "# open tcp 0.0.0.0:", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        SimProcess sim({"--headless", "--tcp", c.address});
        auto open = sim.WaitFor("# open ");
        ASSERT_TRUE(open) << sim.Stderr();
        EXPECT_TRUE(open->starts_with(c.bound)) << *open;
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), 0);
        // Standard error is read once the process has ended, so that a note written late still
        // counts.
        const std::string err = sim.Stderr();
        EXPECT_EQ(err.find("not only on this machine") != std::string::npos, c.noted) << err;
    }
}

TEST(TcpOption, PortInUseFailsNamingTheAddress) {
    int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The same address that a bare port number binds to; the port stays 0 from the initialiser, so
    // the system picks one and getsockname tells which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // The test's own socket keeps listening until the simulator has exited, so the port cannot
    // come free in between. The status is 1, for a port that cannot be used, where a command line
    // refused as wrong gives 2.
    SimProcess sim({"--headless", "--tcp", port});
    EXPECT_EQ(sim.Wait(), 1);
    std::string err = sim.Stderr();
    EXPECT_NE(err.find("127.0.0.1:" + port), std::string::npos) << err;
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    ::close(busy);
}

TEST(PtyOption, TheNextWordIsTheLinkUnlessItIsAnOption) {
    TempDir dir;
    const std::string link = dir / "zqk";
    const std::string file = dir / "run.jsonl";
    const struct {
        std::vector<std::string> args;
        bool linked;
    } cases[] = {
        {{"--headless", "--pty", "--transcript", file}, false},
        {{"--headless", "--pty", link, "--transcript", file}, true},
        {{"--headless", "--transcript", file, "--pty"}, false},
    };
    // The cases share one folder, so the third, which expects no link, also depends on the second
    // run having taken its link away when it ended.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SimProcess sim(c.args);
        auto open = sim.WaitFor("# open ");
        ASSERT_TRUE(open) << sim.Stderr();
        EXPECT_EQ(fs::is_symlink(link), c.linked);
        if (c.linked) {
            // "# open " is 7 characters long; what follows is the path of the terminal, which the
            // link has to point at.
            EXPECT_EQ(fs::read_symlink(link), open->substr(7));
        }
        EXPECT_TRUE(fs::exists(file)) << "the option after --pty is read as one";
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), 0);
        // Removed so that the check in the next case finds only a file which that run made.
        fs::remove(file);
    }
}

TEST(CommandLine, ASecondPortOrAnEmptyValueIsRefusedBeforeAnythingStarts) {
    TempDir dir;
    // Each row breaks one rule. In "--pty --pty" the second word starts with '-', so it is not the
    // first one's link but the same option again. The token file in the last row does not exist,
    // yet the message is about the missing --control-http.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--headless", "--port", "1", "--port", "2"}, "--port given twice: choose one port"},
        {{"--headless", "--pty", dir / "a", "--pty", dir / "b"},
         "--pty given twice: choose one port"},
        {{"--headless", "--pty", "--pty"}, "--pty given twice: choose one port"},
        {{"--headless", "--tcp", "0", "--tcp", "0"}, "--tcp given twice: choose one port"},
        {{"--headless", "--pty", dir / "a", "--tcp", "0"}, "--pty and --tcp: choose one port"},
        {{"--tcp", "0", "--device", "/dev/null"}, "--tcp and --device: choose one port"},
        {{"--headless", "--device", ""}, "--device: PATH is empty"},
        {{"--headless", "--pty", ""}, "--pty: LINK is empty"},
        {{"--headless", "--tcp", ""}, "--tcp: [HOST:]PORT is empty"},
        {{"--headless", "--pty", dir / "a", "--transcript", ""}, "--transcript: FILE is empty"},
        {{"--headless", "--pty", dir / "a", "--control", ""}, "--control: SOCKET is empty"},
        {{"--headless", "--pty", "-"}, "--pty: LINK may not start with '-': '-'"},
        {{"--headless", "--pty", dir / "a", "--pace=no"}, "--pace takes no value"},
        {{"--headless", "--tcp", "0", "--control-http", "x"},
         "--control-http: 'x' is not [HOST:]PORT with PORT from 0 to 65535"},
        {{"--headless", "--tcp", "0", "--control-http", "0.0.0.0:8080"},
         "--control-http: 0.0.0.0 can be reached from other machines: give --control-token-file "
         "FILE with the token clients must send"},
        {{"--headless", "--tcp", "0", "--control-token-file", dir / "t"},
         "--control-token-file: only with --control-http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SimProcess sim(c.args);
        EXPECT_EQ(sim.Wait(), 2);
        // Compared whole, so that a second message or a usage text after the first would fail too.
        EXPECT_EQ(sim.Stderr(), "zqk3907-sim: " + c.message + "\n");
        EXPECT_TRUE(sim.Lines.empty());
    }
    // The parent of dir / "a" is the test's folder itself. Several rows name a link, a second link
    // or another file in it, and none of them may have been created.
    EXPECT_TRUE(fs::is_empty(fs::path(dir / "a").parent_path())) << "no link made";
}

// The simulator on a pseudo-terminal with extra options, and a host on it.
struct PtySession {
    // Takes the extra options by value so that the lambda can put the fixed ones in front of them.
    // A gtest ASSERT cannot be used in a constructor, so the outcome goes into ready, which the
    // caller has to check before it uses the session.
    explicit PtySession(std::vector<std::string> extra)
        : sim([&] {
              extra.insert(extra.begin(), {"--headless", "--pty", link});
              return extra;
          }()) {
        ready = sim.WaitFor("# open ").has_value();
    }
    // Sends all the lines in one write and joins the next replies into one string. The count must
    // match what the lines draw, as some commands give no reply: one too many waits for a line
    // that never comes. The host end lives only for this call, while the simulator runs on.
    std::string Ask(const std::string& lines, int replies) {
        HostEnd host(link);
        host.Write(lines);
        std::string got;
        for (int i = 0; i < replies; ++i) got += host.ReadLine();
        return got;
    }

    // The order of these members matters. link is made from dir, and the options for sim are made
    // from link, so both must be declared before sim. Destruction runs the other way, so the
    // folder is still there while the simulator is being ended.
    TempDir dir;
    std::string link = dir / "zqk";
    SimProcess sim;
    bool ready = false;
};

TEST(SeedOption, SameSeedSameReadingsOtherSeedOthers) {
    // A slow clock keeps ticks out of the way: the draws come from the commands alone.
    auto readings = [](const std::string& seed) {
        PtySession s({"--seed", seed, "--speed", "0.01"});
        EXPECT_TRUE(s.ready);
        return s.Ask("M3\nG\nR\nG\nR\n", 4);
    };
    const std::string first = readings("42");
    // Guards the comparison below: without it, two runs that both gave nothing would count as
    // equal.
    EXPECT_EQ(first.size() > 20, true) << first;
    EXPECT_EQ(readings("42"), first);
    // Without this, readings that ignore the seed altogether would pass.
    EXPECT_NE(readings("43"), first);
}

// A scenario file in a folder of its own.
std::string Scenario(const TempDir& dir, const std::string& text) {
    const std::string path = dir / "scenario.txt";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a simulator is told to read it. A second call in the same folder replaces the earlier
    // text.
    std::ofstream(path) << text;
    return path;
}

TEST(ScenarioOption, ABadFileIsRefusedNamingItsLineBeforeThePortOpens) {
    TempDir dir;
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"1 set A0 5\n2 frobnicate\n",
         "line 2: unknown command 'frobnicate' (get, set, mute, delay, garble, cut, tick, reset, "
         "frame, power, ping, quit)"},
        {"# comment\n\n  2.5 set A0 1\n1 set A0 2\n",
         "line 4: time 1 comes before the time of line 3: the lines go in order of time"},
        {"soon set A0 1\n",
         "line 1: 'soon' is not a time: seconds from 0 to 31536000, such as 2.5"},
        {"-1 set A0 1\n", "line 1: '-1' is not a time: seconds from 0 to 31536000, such as 2.5"},
        {"1e3 set A0 1\n", "line 1: '1e3' is not a time: seconds from 0 to 31536000, such as 2.5"},
        {"3\n", "line 1: no command after the time"},
        {"1 set Nope 1\n", "line 1: unknown field 'Nope'"},
        {"1 set Total 6O\n",
         "line 1: Total takes a 32-bit integer as the host's T does: decimal, or hex after $, x or "
         "0x"},
        {"1 power half\n", "line 1: usage: power off|on"},
        {"1 cut -5\n", "line 1: usage: cut MS (0 to 3600000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = Scenario(dir, c.text);
        SimProcess sim({"--headless", "--pty", dir / "zqk", "--scenario", file});
        EXPECT_EQ(sim.Wait(), 2);
        EXPECT_EQ(sim.Stderr(), "zqk3907-sim: --scenario: " + file + " " + c.message + "\n");
        EXPECT_TRUE(sim.Lines.empty());
        // symlink_status looks at the link itself. A plain exists follows it, and a link left
        // behind to a terminal that is gone would pass as no link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "zqk"))) << "no port opened";
    }
    // A file that cannot be opened has no line to name, so the message holds the system's words
    // instead.
    SimProcess missing({"--headless", "--tcp", "0", "--scenario", dir / "none.txt"});
    EXPECT_EQ(missing.Wait(), 2);
    EXPECT_EQ(missing.Stderr(),
              "zqk3907-sim: --scenario: " + (dir / "none.txt") + ": No such file or directory\n");
}

// A seeded run with its scenario at ten times the speed: a step at the time of a tick comes
// after it, so that the run repeats exactly.
TEST(ScenarioOption, StepsRunAtTheirScaledTimesAfterTheTicksDueAndASeededRunRepeats) {
    TempDir dir;
    // At ten times the speed the three seconds take 0.3 s. Total 3 ends the run at the third tick.
    // The step at 2.5 falls between the second and third ticks, so the third overwrites it; the
    // step at 3 is due together with the third tick and has to come after it to last.
    const std::string file = Scenario(dir,
                                      "0 set Total 3\n"
                                      "0 set Running true\n"
                                      "2.5 set Reading3 0.5E+3\n"
                                      "3 set Reading4 7\n");
    auto run = [&] {
        PtySession s({"--seed", "5", "--speed", "10", "--scenario", file});
        EXPECT_TRUE(s.ready);
        HostEnd host(s.link);
        // Both events must have been seen before the host asks, or the replies could show a run
        // still under way. They are awaited in the order they come: the tick that ends the run,
        // then the step due at the same time.
        EXPECT_TRUE(s.sim.WaitFor("= Running false"));
        EXPECT_TRUE(s.sim.WaitFor("# scenario set Reading4 7"));
        host.Write("R\nP1\nP2\nL\n");
        std::string replies;
        for (int i = 0; i < 4; ++i) replies += host.ReadLine();
        s.sim.Signal(SIGTERM);
        EXPECT_EQ(s.sim.Wait(), 0);
        return replies;
    };
    const std::string first = run();
    // The last two replies answer P2 and L: 7 is the value set by the step at 3, and 3 is the
    // count of seconds.
    EXPECT_TRUE(first.ends_with("\r\n7\r\n3\r\n"))
        << first << ": Reading4 set after the third tick";
    EXPECT_EQ(first.find("0.5E+3"), std::string::npos) << "the third tick drew Reading3 anew";
    // The whole text is compared, drawn readings included, so the seed and the order of ticks and
    // steps must both repeat.
    EXPECT_EQ(run(), first);
}

TEST(SpeedOption, ARunOfTotalSecondsCountsEverySecond) {
    // At a hundred times the speed a second lasts 10 ms and the run of 30 about 0.3 s, which
    // leaves little room for a tick that comes late; a lost one would show in the count.
    PtySession s({"--speed", "100"});
    ASSERT_TRUE(s.ready);
    HostEnd host(s.link);
    host.Write("T 30\nG\n");
    // The run ends by itself at its total, so L is asked only once the count is final.
    ASSERT_TRUE(s.sim.WaitFor("= Running false"));
    host.Write("L\n");
    EXPECT_EQ(host.ReadLine(), "30\r\n");
}

TEST(PaceOption, BytesLeaveAtTheLinesRate) {
    PtySession s({"--pace"});
    ASSERT_TRUE(s.ready);
    HostEnd host(s.link);
    // A reader that comes late finds bytes already there and sees them spread less, never more:
    // the widest of a few replies is the line's own pace.
    Clock::duration widest{};
    for (int reply = 0; reply < 3 && widest < 23ms; ++reply) {
        host.Write("n\n");
        // The clock starts when the first byte is in, so the time taken to answer is left out. 21
        // of the reply's 22 bytes remain. The first byte may be noticed a little late, which
        // shortens the measured time, so the bound lies a millisecond under the 24.
        std::string first = host.Read(1);
        const auto start = Clock::now();
        std::string rest = host.Read(21);
        widest = std::max(widest, Clock::now() - start);
        EXPECT_EQ(first + rest, "ZQK 3907 (ver.10.14)\r\n");
    }
    // 21 more characters of 11 bits at 9600 baud take 24 ms at the least.
    EXPECT_GE(widest, 23ms);
}

TEST(ReplyDelayOption, RepliesWaitAtLeastTheDelay) {
    PtySession s({"--reply-delay", "300:50"});
    ASSERT_TRUE(s.ready);
    HostEnd host(s.link);
    // Taken before the write, so the measured time can only be longer than the real wait. No upper
    // bound is checked, as a busy machine may add to it.
    const auto asked = Clock::now();
    host.Write("n\n");
    EXPECT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n");
    EXPECT_GE(Clock::now() - asked, 300ms);
}

TEST(PollMsOption, ZeroAnswersPipelinedQueriesInOrderNoneLost) {
    PtySession s({"--poll-ms", "0"});
    ASSERT_TRUE(s.ready);
    HostEnd host(s.link);
    std::string queries;
    // Even places ask n and odd ones L, whose replies differ, so one that is lost, doubled or
    // swapped shows at its place.
    for (int i = 0; i < 200; ++i) queries += i % 2 ? "L\n" : "n\n";
    host.Write(queries);
    for (int i = 0; i < 200; ++i) {
        // Stops at the first wrong reply, since after a lost one the rest would be out of step
        // too.
        ASSERT_EQ(host.ReadLine(), i % 2 ? "0\r\n" : "ZQK 3907 (ver.10.14)\r\n") << i;
    }
}

TEST(TranscriptOption, HoldsEveryEventOfASessionInOrderAndRunsShareAFile) {
    TempDir dir;
    const std::string file = dir / "run.jsonl";
    for (int run = 0; run < 2; ++run) {
        PtySession s({"--transcript", file});
        ASSERT_TRUE(s.ready);
        // Of the four lines only the first and last draw a reply. As n comes last, its reply shows
        // that the lines before it have been dealt with.
        EXPECT_EQ(s.Ask("vutra\nA1 5\r\nT 6O\nn\n", 2), "DEBUGMODE\r\nZQK 3907 (ver.10.14)\r\n");
        s.sim.Signal(SIGTERM);
        ASSERT_EQ(s.sim.Wait(), 0);
    }
    std::ifstream in(file);
    std::vector<std::string> seen;
    double lastT = -1;
    for (std::string line; std::getline(in, line);) {
        // A line that is not JSON, or lacks one of the values read below, throws, and gtest
        // reports that as a failure.
        auto event = nlohmann::json::parse(line);
        const double t = event["t"];
        const std::string ev = event["ev"];
        // Each run counts its time anew, so in the shared file the second run's first event may
        // carry a smaller time than the event before it.
        if (ev == "open") lastT = -1;
        EXPECT_GE(t, lastT) << line;
        lastT = t;
        if (ev == "rx" || ev == "tx") seen.push_back(ev + " " + event["line"].get<std::string>());
        if (ev == "state") {
            seen.push_back("state " + event["field"].get<std::string>() + "=" +
                           event["value"].get<std::string>());
        }
        if (ev == "error") seen.push_back("error " + event["message"].get<std::string>());
        if (ev == "open" || ev == "close") seen.push_back(ev);
    }
    // Only LF ends a line: the CR sent after "A1 5" stays in the received line and becomes part of
    // the value. "T 6O", with a letter O, gives an error and no state event.
    const std::vector<std::string> session = {
        "open",
        "rx vutra",
        "tx DEBUGMODE",
        "rx A1 5\r",
        "state A1=5\r",
        "rx T 6O",
        "error '6O' is not a valid integer value.",
        "rx n",
        "tx ZQK 3907 (ver.10.14)",
        "close",
    };
    std::vector<std::string> twice = session;
    twice.insert(twice.end(), session.begin(), session.end());
    // The session twice over shows that the second run added to the file and did not start it
    // afresh.
    EXPECT_EQ(seen, twice);
}

}  // namespace
}  // namespace zqk
