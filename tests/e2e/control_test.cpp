// Steering the instrument from a test through the control socket, with a host on the line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.hpp"
#include "socket_client.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

namespace fs = std::filesystem;
using test::HostEnd;
using test::SimProcess;
using test::SocketClient;
using test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulator on a pseudo-terminal with its control socket, a host on the line.
class ControlChannel : public testing::Test {
  protected:
    // The host's end is opened only after the simulator has reported the line open, since the link
    // need not exist before that. A failed ASSERT here keeps the test body from running and shows
    // the simulator's own error.
    void SetUp() override {
        ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
        host = std::make_unique<HostEnd>(link);
    }

    // Runs `zqk3907-sim ctl SOCKET words...` and returns its output and exit status.
    std::pair<std::string, int> Ctl(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"ctl", socket};
        args.insert(args.end(), words.begin(), words.end());
        SimProcess ctl(args);
        // Waiting for ctl to exit makes the calls strictly sequential: once Ctl returns, the
        // command has been answered.
        int status = ctl.Wait();
        std::string out;
        // Each line gets its line feed back, so expected replies end in "\n".
        for (const auto& line : ctl.Lines) out += line + "\n";
        return {out, status};
    }
    // The reply is the whole output of ctl. The status expected is 0 after "ok" and 1 after
    // "error".
    struct Step {
        std::vector<std::string> ctl;
        std::string reply;
        int status;
    };
    // Runs each step's ctl command and checks its reply and exit status.
    void ExpectReplies(const std::vector<Step>& steps) {
        // All steps talk to the same simulator, so each one sees what the earlier ones set.
        for (const auto& step : steps) {
            SCOPED_TRACE(testing::PrintToString(step.ctl));
            auto [out, status] = Ctl(step.ctl);
            EXPECT_EQ(out, step.reply);
            EXPECT_EQ(status, step.status);
        }
    }
    // Returns just the first line that comes back. A reply left over from an earlier command would
    // be returned in place of the right one, and several tests rely on this to show that nothing
    // was left over.
    std::string Ask(const std::string& lines) {
        host->Write(lines);
        return host->ReadLine();
    }

    // The order of these members matters. The paths are built from dir and the simulator is
    // started with the paths. Destruction runs the other way, so the directory goes after the
    // host's end and the simulator that use it.
    TempDir dir;
    std::string link = dir / "zqk";
    std::string socket = dir / "ctl.sock";
    SimProcess sim{{"--headless", "--pty", link, "--control", socket}};
    std::unique_ptr<HostEnd> host;
};

TEST_F(ControlChannel, GetAndSetReadAndChangeTheInstrumentAsTheHostWould) {
    ExpectReplies({
        {{"set", "Reading1", "0.5E+2"}, "ok\n", 0},
        {{"set", "A0", "5\\r"}, "ok\n", 0},
        {{"get", "A0"}, "ok 5\\r\n", 0},
        {{"set", "Mode", "3"}, "ok\n", 0},
        {{"set", "Running", "maybe"}, "error Running takes true or false\n", 1},
        {{"set", "Nope", "1"}, "error unknown field 'Nope'\n", 1},
        {{"get", "Nope"}, "error unknown field 'Nope'\n", 1},
        {{"frobnicate"},
         "error unknown command 'frobnicate' (get, set, mute, delay, garble, cut, tick, reset, "
         "frame, "
         "power, ping, "
         "quit)\n",
         1},
    });
    // Reading1 was set above and Reading2 was not, so the second line of the answer is empty.
    host->Write("R\n");
    EXPECT_EQ(host->ReadLine(), "0.5E+2\r\n");
    EXPECT_EQ(host->ReadLine(), "\r\n") << "mode 3 answers Reading2 too";
    host->Write("A1 7\n");
    // The host's line and the control socket are separate channels with no order between them.
    // Waiting for the event makes sure A1 is stored before ctl asks for it.
    ASSERT_TRUE(sim.WaitFor("= A1 7"));
    auto [all, status] = Ctl({"get"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(all.find("A1 7\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Mode 3\n"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("\nok\n")) << all;

    // The simulator is stopped first, so that the event lines searched below are complete.
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    // The event stream shows what was injected and its effect.
    auto at = [&](const std::string& line) {
        // Gives the index of the first line equal to the text, or the number of lines if there is
        // none.
        return std::find(sim.Lines.begin(), sim.Lines.end(), line) - sim.Lines.begin();
    };
    // The command as typed (its backslash escaped), then the value it stored (a real CR).
    EXPECT_LT(at("# ctl set A0 5\\\\r"), at("= A0 5\\r"));
    // An absent line would have an index equal to the size, so this is what proves that the value
    // was reported at all.
    EXPECT_LT(at("= A0 5\\r"), static_cast<long>(sim.Lines.size()));
    EXPECT_LT(at("# ctl set Mode 3"), at("= Mode 3"));
}

TEST_F(ControlChannel, NumbersAreTakenAsTheHostSendsThemAndStrayWordsAreRefused) {
    const std::string badNumber =
        " takes a 32-bit integer as the host's T does: decimal, or hex after $, x or 0x\n";
    // The sign comes before the hex prefix, so -$10 is -16. 2147483648 is one more than a signed
    // 32-bit integer holds, and "3 4" is refused as a whole, not read as 3. The counts of garble
    // and tick are stricter and take no sign, not even in -0 or +1.
    ExpectReplies({
        {{"set", "Total", "0x10"}, "ok\n", 0},
        {{"get", "Total"}, "ok 16\n", 0},
        {{"set", "Total", "-$10"}, "ok\n", 0},
        {{"get", "Total"}, "ok -16\n", 0},
        {{"set", "Elapsed", "x7"}, "ok\n", 0},
        {{"get", "Elapsed"}, "ok 7\n", 0},
        // Beyond what the instrument holds, for a test of the host's handling of it.
        {{"set", "Mode", "7"}, "ok\n", 0},
        {{"set", "RandR1", "99"}, "ok\n", 0},
        {{"set", "Total", "x"}, "error Total" + badNumber, 1},
        {{"set", "Total", "2147483648"}, "error Total" + badNumber, 1},
        {{"set", "Mode", "3 4"}, "error Mode" + badNumber, 1},
        {{"garble", "-0"}, "error usage: garble N (0 to 1000000)\n", 1},
        {{"tick", "+1"}, "error usage: tick N (0 to 1000000)\n", 1},
        {{"delay", "5", "ms"}, "error usage: delay MS (0 to 3600000)\n", 1},
        {{"quit", "now"}, "error usage: quit\n", 1},
    });
    EXPECT_EQ(Ask("n\n"), "ZQK 3907 (ver.10.14)\r\n") << "still running";
}

TEST_F(ControlChannel, MuteStopsTheRepliesButNotTheReading) {
    EXPECT_EQ(Ctl({"mute", "on"}).first, "ok\n");
    host->Write("n\n");
    // The mute may be lifted only after the simulator has read the n. Lifted earlier, it could let
    // the reply out.
    ASSERT_TRUE(sim.WaitFor("< n"));
    EXPECT_EQ(Ctl({"mute", "off"}).first, "ok\n");
    // L is asked because its answer differs from that of n, so a late identity reply could not
    // pass for it.
    EXPECT_EQ(Ask("L\n"), "0\r\n") << "nothing of the muted reply came first";
    EXPECT_EQ(Ctl({"mute", "maybe"}).first, "error usage: mute on|off\n");
}

TEST_F(ControlChannel, TickRunsTheClockAtOnce) {
    EXPECT_EQ(Ctl({"tick", "3"}).first, "ok 0\n") << "no run, nothing advances";
    host->Write("T 5\nG\n");
    // Without this wait the tick, coming by the other channel, could arrive before the run has
    // started and advance nothing.
    ASSERT_TRUE(sim.WaitFor("= Running true"));
    EXPECT_EQ(Ctl({"tick", "7"}).first, "ok 5\n") << "the run ends at its fifth tick";
    // The host sees the same count that ctl was told.
    EXPECT_EQ(Ask("L\n"), "5\r\n");
    EXPECT_EQ(Ctl({"tick", "-1"}).second, 1);
}

TEST_F(ControlChannel, DelayHoldsEachReply) {
    EXPECT_EQ(Ctl({"delay", "300"}).first, "ok\n");
    // Taken before the question is sent, so the measured time covers the whole delay. Only the
    // lower bound is checked, as a busy machine may add any amount.
    const auto asked = Clock::now();
    EXPECT_EQ(Ask("n\n"), "ZQK 3907 (ver.10.14)\r\n");
    EXPECT_GE(Clock::now() - asked, 300ms);
    EXPECT_EQ(Ctl({"delay", "0"}).first, "ok\n");
}

TEST_F(ControlChannel, GarbleFlipsOneBitInEachOfTheNextReplies) {
    const std::string identity = "ZQK 3907 (ver.10.14)";
    EXPECT_EQ(Ctl({"garble", "2"}).first, "ok\n");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        host->Write("n\n");
        // Reads by count, the 20 characters of the identity and CR LF, 22 bytes in all, so the
        // check does not depend on which characters were changed.
        std::string reply = host->Read(identity.size() + 2);
        ASSERT_EQ(reply.size(), identity.size() + 2);
        EXPECT_EQ(reply.substr(identity.size()), "\r\n");
        int flipped = 0;
        for (std::size_t k = 0; k < identity.size(); ++k) {
            // XOR leaves a 1 for each bit that differs. The cast keeps the low eight bits: where
            // char is signed, a flipped top bit would otherwise be sign-extended and count as 25
            // bits instead of 1.
            flipped += __builtin_popcount(static_cast<unsigned char>(reply[k] ^ identity[k]));
        }
        // Garbling was asked for two replies, so rounds 0 and 1 differ by one bit and round 2 must
        // be intact.
        EXPECT_EQ(flipped, i < 2 ? 1 : 0) << reply;
    }
}

TEST_F(ControlChannel, CutThrowsAwayWhatTheHostSendsUntilTheLineComesBack) {
    EXPECT_EQ(Ctl({"cut", "1500"}).first, "ok\n");
    host->Write("A0 9\nn\n");
    // Outlasts the cut of 1500 ms by 200 ms, so that the next question finds the line back.
    std::this_thread::sleep_for(1700ms);
    EXPECT_EQ(Ask("L\n"), "0\r\n") << "no reply to what came while the cable was out";
    auto [value, status] = Ctl({"get", "A0"});
    // The value is still empty: the line A0 9 was lost, not kept until the cable was back.
    EXPECT_EQ(value, "ok \n");
}

TEST_F(ControlChannel, ResetGivesTheInstrumentAsAtStartAndKeepsTheLine) {
    // Two stored values and two faults for the reset to clear. Were the mute left on, the L below
    // would get no reply, and the delay would hold it for a minute.
    ExpectReplies({
        {{"set", "A0", "5"}, "ok\n", 0},
        {{"set", "Reading1", "0.5E+3"}, "ok\n", 0},
        {{"mute", "on"}, "ok\n", 0},
        {{"delay", "60000"}, "ok\n", 0},
    });
    // Mute stops replies only, so the run still starts.
    host->Write("T 30\nG\n");
    ASSERT_TRUE(sim.WaitFor("= Running true"));
    // Moves the count off 0, so that the 0 read after the reset means something.
    EXPECT_EQ(Ctl({"tick", "2"}).first, "ok 2\n");
    EXPECT_EQ(Ctl({"reset"}).first, "ok\n");
    ASSERT_TRUE(sim.WaitFor("= Running false")) << "its = events follow";
    EXPECT_TRUE(sim.WaitFor("= Total 0"));
    EXPECT_EQ(Ask("L\n"), "0\r\n") << "the faults ended, the count back at 0, the line open";
    EXPECT_EQ(Ctl({"get", "A0"}).first, "ok \n");
    EXPECT_EQ(Ctl({"get", "Reading1"}).first, "ok \n");
    EXPECT_EQ(Ctl({"reset", "now"}).first, "error usage: reset\n");
}

TEST_F(ControlChannel, FrameSendsTheTestFrameUnlessSwitchedOff) {
    EXPECT_EQ(Ctl({"frame"}).first, "ok\n");
    // The length is given as 11, the size of the whole frame. The literal is in two pieces because
    // a hex escape takes in every hex digit that follows: in one piece, \x05 would swallow the 00
    // after it.
    EXPECT_EQ(host->Read(11), std::string("\x01% Z1\x05"
                                          "00=5\x03",
                                          11));
    EXPECT_EQ(Ctl({"power", "off"}).first, "ok\n");
    // Switched off, the instrument sends no frame and ctl is told so, with an error and not an
    // "ok".
    EXPECT_EQ(Ctl({"frame"}).first, "error the instrument is switched off\n");
    EXPECT_EQ(Ctl({"frame", "twice"}).first, "error usage: frame\n");
}

TEST_F(ControlChannel, PowerOffAnswersNothingAndOnIsAsAtStart) {
    EXPECT_EQ(Ctl({"set", "K0", "7"}).first, "ok\n");
    ASSERT_TRUE(sim.WaitFor("= K0 7"));
    EXPECT_EQ(Ctl({"power", "off"}).first, "ok\n");
    // The whole line is compared, so that an empty value is told apart from the earlier "= K0 7".
    EXPECT_EQ(sim.WaitFor("= K0 "), "= K0 ") << "switched off, it forgot";
    ASSERT_TRUE(sim.WaitFor("# power off"));
    host->Write("A0 9\nn\n");
    EXPECT_EQ(Ctl({"power", "off"}).first, "ok\n") << "off already: nothing changes";
    EXPECT_EQ(Ctl({"power", "on"}).first, "ok\n");
    ASSERT_TRUE(sim.WaitFor("# power on"));
    EXPECT_EQ(Ask("n\n"), "ZQK 3907 (ver.10.14)\r\n") << "nothing of the lines sent while off";
    EXPECT_EQ(Ctl({"get", "A0"}).first, "ok \n") << "what came while off was not taken in";
    EXPECT_EQ(Ctl({"power", "half"}).first, "error usage: power off|on\n");
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    // Keeps the power lines and the host's two commands in their order. The second "power off" is
    // noted as a command but has no "# power off" after it, "< A0 9" does not appear, and "< n"
    // comes once, for the n sent after power was back. The refused "power half" is still noted as
    // a command.
    std::vector<std::string> told;
    for (const auto& line : sim.Lines) {
        if (line.starts_with("# power") || line.starts_with("# ctl power") || line == "< n" ||
            line == "< A0 9") {
            told.push_back(line);
        }
    }
    EXPECT_EQ(told, (std::vector<std::string>{"# ctl power off", "# power off", "# ctl power off",
                                              "# ctl power on", "# power on", "< n",
                                              "# ctl power half"}));
}

// The stop may come while the line read of a poll step still waits for the rest of a line: a
// switch-off answered before it is still carried out, and told, before the end.
TEST_F(ControlChannel, PowerOffAnsweredJustBeforeTheStopIsToldBeforeTheEnd) {
    // No line feed is sent, so the simulator is left with an unfinished line.
    host->Write("A0");
    ASSERT_TRUE(sim.WaitFor("# host attached"));
    EXPECT_EQ(Ctl({"power", "off"}).first, "ok\n");
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    const auto at = [&](const std::string& line) {
        return std::find(sim.Lines.begin(), sim.Lines.end(), line) - sim.Lines.begin();
    };
    // A missing line has an index equal to the number of lines, so this comes first: without it
    // the comparison below could fail with no hint that the event was never told. std::ssize is
    // signed, as the index is.
    ASSERT_LT(at("# power off"), std::ssize(sim.Lines)) << "never switched off";
    EXPECT_LT(at("# power off"), at("# closed"));
}

// An orchestrator's health check: asked every few seconds, it must neither touch the line nor
// fill the events.
TEST_F(ControlChannel, PingAnswersAndNotesNothing) {
    // The get between the pings is a marker. It must turn up in the events, which shows that
    // commands were being noted while both good pings and the refused one left no trace.
    ExpectReplies({
        {{"ping"}, "ok\n", 0},
        {{"ping", "now"}, "error usage: ping\n", 1},
        {{"get", "A0"}, "ok \n", 0},
        {{"ping"}, "ok\n", 0},
    });
    EXPECT_EQ(Ask("n\n"), "ZQK 3907 (ver.10.14)\r\n") << "the host kept the line";
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    std::vector<std::string> noted;
    for (const auto& line : sim.Lines) {
        if (line.starts_with("# ctl ")) noted.push_back(line);
    }
    EXPECT_EQ(noted, (std::vector<std::string>{"# ctl get A0"}));
}

TEST_F(ControlChannel, QuitStopsTheSimulatorAndRemovesTheSocket) {
    // The client gets its answer before the simulator ends.
    EXPECT_EQ(Ctl({"quit"}).first, "ok\n");
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(sim.Lines.back(), "# closed");
    // symlink_status looks at the path itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(ControlChannel, SocketIsTheOwnersAlone) {
    struct stat st {};
    // lstat does not follow links, so the socket itself must be at the path.
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask leaves the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlChannel, BadClientsLeaveTheSimulatorServing) {
    {
        auto client = SocketClient::Unix(socket);
        ASSERT_TRUE(client.Connected());
        // An empty line is answered like any unknown command, with an empty name.
        client.Send("\n");
        EXPECT_EQ(client.ReadLine().rfind("error unknown command ''", 0), 0u);
        // 1048576 bytes, 16 times the limit. Exactly one error may come back: the rest of the line
        // has to be thrown away up to its line feed, or pieces of it would be answered as commands
        // ahead of the "ok 0" below.
        client.Send(std::string(1 << 20, 'x') + "\n");
        EXPECT_EQ(client.ReadLine(), "error the line is longer than 65536 bytes\n");
        client.Send("get Total\n");
        EXPECT_EQ(client.ReadLine(), "ok 0\n") << "the same client goes on";
    }
    {
        auto gone = SocketClient::Unix(socket);
        // The client leaves at the end of this scope without having sent a line feed. Half a
        // command must not be carried out, so A0 is still empty below.
        gone.Send("set A0 half a li");
    }
    EXPECT_EQ(Ctl({"get", "A0"}).first, "ok \n");
    EXPECT_EQ(Ask("n\n"), "ZQK 3907 (ver.10.14)\r\n");
}

TEST(ControlSocketPath, ARunThatStopsLeavesAnotherRunsSocketAtThePath) {
    TempDir dir;
    const std::string socket = dir / "ctl.sock";
    SimProcess first({"--headless", "--pty", "--control", socket});
    ASSERT_TRUE(first.WaitFor("# open ")) << first.Stderr();
    // Its socket removed by hand, the path is free for the next run.
    ASSERT_EQ(::unlink(socket.c_str()), 0);
    SimProcess second({"--headless", "--pty", "--control", socket});
    ASSERT_TRUE(second.WaitFor("# open ")) << second.Stderr();
    // The first run ends while the second one's socket is at the path it was given itself.
    // Removing whatever is there would cut off the second run.
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
    // A connection is tried because it needs a live listener, where a look at the path would find
    // a dead socket file too.
    auto client = SocketClient::Unix(socket);
    ASSERT_TRUE(client.Connected()) << "the second run's socket is gone";
    client.Send("get Total\n");
    EXPECT_EQ(client.ReadLine(), "ok 0\n");
}

TEST(ControlSocketPath, ReplacesADeadRunsSocketButNothingElse) {
    TempDir dir;
    const std::string stale = dir / "stale.sock";
    {
        // Makes by hand what a killed run leaves: a bound socket file. Closing the descriptor does
        // not remove the file.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds into a zeroed struct, so the path
        // stays terminated.
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // the socket file stays, with nobody behind it
    }
    {
        SimProcess sim({"--headless", "--pty", "--control", stale});
        ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
        auto client = SocketClient::Unix(stale);
        EXPECT_TRUE(client.Connected());
        // A second run may not take a socket that a live one serves.
        SimProcess second({"--headless", "--pty", "--control", stale});
        // The first simulator lives until the end of this scope, so the second finds the socket in
        // use, exits with 1 and says why.
        EXPECT_EQ(second.Wait(), 1);
        EXPECT_NE(second.Stderr().find("a running simulator is using it"), std::string::npos);
    }
    const std::string file = dir / "file";
    std::ofstream(file) << "keep me";
    // An ordinary file at the path is not a leftover of a run: the start must fail and name the
    // file.
    SimProcess sim({"--headless", "--pty", "--control", file});
    EXPECT_EQ(sim.Wait(), 1);
    std::string err = sim.Stderr();
    EXPECT_NE(err.find(file), std::string::npos) << err;
    EXPECT_NE(err.find("not a socket"), std::string::npos) << err;
    EXPECT_TRUE(sim.Lines.empty()) << "nothing half-started";
    // Read back to show that the refused start neither removed nor emptied the file.
    std::ifstream in(file);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

}  // namespace
}  // namespace zqk
