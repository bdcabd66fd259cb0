// Several instruments served by one process, as a rig running many host suites at once uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_limit.hpp"
#include "host_end.hpp"
#include "proc_stat.hpp"
#include "sim_process.hpp"
#include "socket_client.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

namespace fs = std::filesystem;
using namespace test;

// The CR LF belongs to the expected text because ReadLine returns a reply with its line end. Event
// lines show the same reply without it, so the tests below spell those out.
const std::string kIdentity = "ZQK 3907 (ver.10.14)\r\n";

// The "# open" lines of instruments 0 to n - 1, by number: they open side by side, in any order.
std::vector<std::string> WaitForOpen(SimProcess& sim, int n) {
    // Slots are filled by instrument number, not by arrival, so callers can index the result. An
    // empty vector means the output ended or stalled first, which callers notice by its size.
    std::vector<std::string> opened(static_cast<std::size_t>(n));
    for (int left = n; left > 0;) {
        const std::optional<std::string> line = sim.NextLine();
        if (!line) return {};
        const auto space = line->find(' ');
        if (line->starts_with('@') && line->substr(space).starts_with(" # open ")) {
            opened.at(std::stoul(line->substr(1, space - 1))) = line->substr(space + 8);
            --left;
        }
    }
    return opened;
}

TEST(Instances, ACommandLineThatWouldShareAPortOrFileIsRefused) {
    TempDir dir;
    const std::string ownPorts =
        "--instances: each instrument needs a port of its own: --pty, "
        "--pty LINK%d, --tcp 0 or --tcp PORT+ (or --rfc2217 likewise)";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--instances", "2", "--pty"}, "--instances: only with --headless"},
        {{"--headless", "--instances", "2", "--port", "1"}, ownPorts},
        {{"--headless", "--instances", "2", "--device", "/dev/null"}, ownPorts},
        {{"--headless", "--instances", "2", "--pty", dir / "link"}, ownPorts},
        {{"--headless", "--instances", "2", "--pty", dir / "link%d%d"}, ownPorts},
        {{"--headless", "--instances", "2", "--tcp", "5000"}, ownPorts},
        {{"--headless", "--instances", "2", "--tcp", "0+"},
         "--tcp: PORT+ starts from a port, not 0"},
        {{"--headless", "--instances", "2", "--tcp", "65535+"},
         "--tcp: 2 ports from 65535 go past 65535"},
        {{"--headless", "--instances", "2", "--pty", "--transcript", dir / "t.jsonl"},
         "--instances: each instrument needs a transcript of its own: put %d once in FILE"},
        {{"--headless", "--instances", "0", "--pty"},
         "--instances: '0' is not a number of instruments from 1 to 10000"},
        {{"--headless", "--instances", "10001", "--pty"},
         "--instances: '10001' is not a number of instruments from 1 to 10000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SimProcess sim(c.args);
        EXPECT_EQ(sim.Wait(), 2);
        EXPECT_EQ(sim.Stderr(), "zqk3907-sim: " + c.message + "\n");
    }
    EXPECT_TRUE(fs::is_empty(fs::path(dir / "a").parent_path())) << "nothing made";
}

// Three instruments on pseudo-terminals named by their number, steered on one control socket.
class ThreeInstruments : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(WaitForOpen(sim, 3).size(), 3u) << sim.Stderr(); }
    std::string Link(int i) const { return dir / ("zqk" + std::to_string(i)); }
    // `zqk3907-sim ctl SOCKET` with command's words; its one line of output.
    std::string Ctl(const std::string& command) {
        // Words are split at white space, so "@1 get A0" becomes three arguments after the socket;
        // an argument containing a space cannot be passed this way.
        std::vector<std::string> args = {"ctl", socket};
        std::istringstream words(command);
        for (std::string word; words >> word;) args.push_back(word);
        SimProcess ctl(args);
        ctl.Wait();
        // Falling back to standard error puts the reason for a failed command into the caller's
        // failed comparison.
        return ctl.Lines.empty() ? ctl.Stderr() : ctl.Lines.front();
    }

    // The order of these members matters: sim's arguments use dir and socket, and destruction in
    // reverse order ends the simulator before its directory goes.
    TempDir dir;
    std::string socket = dir / "ctl.sock";
    SimProcess sim{{"--headless", "--instances", "3", "--pty", dir / "zqk%d", "--control", socket,
                    "--seed", "42", "--speed", "0.01"}};
};

TEST_F(ThreeInstruments, EachKeepsAStateOfItsOwnAndEveryEventSaysWhose) {
    std::map<int, std::unique_ptr<HostEnd>> hosts;
    for (int i : {0, 1, 2}) hosts[i] = std::make_unique<HostEnd>(Link(i));
    // A0 sends nothing back, so the reply to n is the sign that the setting has been taken before
    // the control socket asks for it. T and L below work the same way.
    hosts[1]->Write("A0 11\nn\n");
    EXPECT_EQ(hosts[1]->ReadLine(), kIdentity);
    hosts[2]->Write("T 5\nL\n");
    EXPECT_EQ(hosts[2]->ReadLine(), "0\r\n");
    EXPECT_EQ(Ctl("@1 get A0"), "ok 11");
    // Comparing two untouched instruments with each other avoids fixing the default value of A0
    // here.
    EXPECT_EQ(Ctl("@0 get A0"), Ctl("@2 get A0")) << "a setting reached another instrument";
    EXPECT_EQ(Ctl("@2 get Total"), "ok 5");
    EXPECT_EQ(Ctl("@1 get Total"), Ctl("@0 get Total"));

    for (const std::string line :
         {"@1 < A0 11", "@1 = A0 11", "@1 < n", "@1 > ZQK 3907 (ver.10.14)", "@2 < T 5",
          "@2 = Total 5", "@2 < L", "@2 > 0", "@2 # ctl get Total"}) {
        // The instruments' lines interleave: it may have been read while waiting for another.
        const bool seen = std::find(sim.Lines.begin(), sim.Lines.end(), line) != sim.Lines.end();
        EXPECT_TRUE(seen || sim.WaitFor(line)) << line;
    }
}

TEST_F(ThreeInstruments, ControlCommandsNameTheirInstrument) {
    EXPECT_EQ(Ctl("@2 set Total 7"), "ok");
    EXPECT_EQ(Ctl("@2 get Total"), "ok 7");
    EXPECT_EQ(Ctl("@0 get Total"), "ok 0");
    // With three instruments @3 is the first number too high; the others have no prefix, no
    // digits, a sign, or a letter after the digit.
    for (const std::string bad : {"get A0", "@3 get A0", "@ get A0", "@-1 get A0", "@1x get A0"}) {
        EXPECT_EQ(Ctl(bad), "error name the instrument first, @0 to @2") << bad;
    }
    HostEnd host(Link(2));
    host.Write("L\n");
    EXPECT_EQ(host.ReadLine(), "0\r\n");
    EXPECT_EQ(Ctl("@2 quit"), "ok");
    EXPECT_EQ(sim.Wait(), 0) << "quit stops the process, every instrument with it";
}

// The fixture's seed is 42, so instrument 2 must read like a single simulator started with 42 + 2
// = 44. Commands and speed are the same in both runs, leaving the seed as the thing compared.
TEST_F(ThreeInstruments, EachDrawsAsARunOfItsOwnWithTheSeedPlusItsNumber) {
    const std::string commands = "M3\nG\nR\nG\nR\n";
    auto readings = [&](HostEnd& host) {
        host.Write(commands);
        std::string got;
        for (int i = 0; i < 4; ++i) got += host.ReadLine();
        return got;
    };
    HostEnd second(Link(2));
    const std::string fromInstances = readings(second);

    TempDir alone;
    SimProcess single({"--headless", "--pty", alone / "zqk", "--seed", "44", "--speed", "0.01"});
    ASSERT_TRUE(single.WaitFor("# open "));
    HostEnd host(alone / "zqk");
    EXPECT_EQ(readings(host), fromInstances);
}

// Each pseudo-terminal costs some seven descriptors; 64 run out some way into 40 instruments.
TEST(Instances, RunningOutOfDescriptorsEndsTheStartWithTheReasonAndNoLinkLeft) {
    ZQK_SKIP_UNDER_SANITIZERS_AT_DESCRIPTOR_LIMIT();
    TempDir dir;
    // prlimit sets the soft and the hard limit to 64 and then runs the simulator in its place, so
    // an unprivileged process cannot raise the limit again.
    SimProcess sim("/usr/bin/prlimit", {"--nofile=64:64", BuiltSimulator(), "--headless",
                                        "--instances", "40", "--pty", dir / "zqk%d"});
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_NE(sim.Stderr().find("Too many open files"), std::string::npos) << sim.Stderr();
    for (int i = 0; i < 40; ++i) {
        // symlink_status looks at the link itself. Following it would report a leftover link to a
        // vanished terminal as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ("zqk" + std::to_string(i))))) << i;
    }
}

// The side channels and the host watch of every pseudo-terminal wait on the process's one event
// loop, and every instrument's events go out through the process's one event writer, whose
// threads are as many for one instrument as for eight: each more instrument adds only the
// engine's own threads (its poll loop, its clock), none of its side's or its events'.
TEST(Instances, OnPseudoTerminalsMoreInstrumentsAddNoThreadsForTheirSideChannelsOrEvents) {
    constexpr int kEngineThreads = 2;
    auto total = [](const std::map<std::string, int>& names) {
        int sum = 0;
        for (const auto& [name, count] : names) sum += count;
        return sum;
    };
    // The threads of a run of n once each instrument has answered (its poll loop has started,
    // as every thread of its has by then) and those that open the ports at the start are gone:
    // the first count within `most` threads, or the last when none comes within 10 s.
    auto threads = [&](int n, int most) {
        TempDir dir;
        SimProcess sim({"--headless", "--instances", std::to_string(n), "--pty", dir / "zqk%d"});
        EXPECT_EQ(WaitForOpen(sim, n).size(), static_cast<std::size_t>(n)) << sim.Stderr();
        for (int i = 0; i < n; ++i) {
            HostEnd host(dir / ("zqk" + std::to_string(i)));
            host.Write("n\n");
            EXPECT_EQ(host.ReadLine(), kIdentity) << i;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto names = ThreadNames(sim.Pid());
        while (total(names) > most && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
            names = ThreadNames(sim.Pid());
        }
        return names;
    };
    const auto one = threads(1, std::numeric_limits<int>::max());
    const auto eight = threads(8, total(one) + 7 * kEngineThreads);
    SCOPED_TRACE(testing::PrintToString(one) + " against " + testing::PrintToString(eight));
    ASSERT_TRUE(one.contains("zqk-loop")) << "the side channel waits on the loop";
    EXPECT_EQ(eight.at("zqk-loop"), one.at("zqk-loop"));
    EXPECT_EQ(one.at("zqk-events"), 1);
    EXPECT_EQ(eight.at("zqk-events"), 1);
    EXPECT_LE(total(eight) - total(one), 7 * kEngineThreads);
}

TEST(Instances, OnTcpEachListensOnAPortOfItsOwn) {
    SimProcess sim({"--headless", "--instances", "2", "--tcp", "0"});
    std::vector<int> ports;
    for (const std::string& open : WaitForOpen(sim, 2)) {
        ASSERT_TRUE(open.starts_with("tcp 127.0.0.1:")) << open;
        // The system picks the ports, so they are read from the text after the last colon.
        ports.push_back(std::stoi(open.substr(open.rfind(':') + 1)));
    }
    ASSERT_EQ(ports.size(), 2u) << sim.Stderr();
    ASSERT_NE(ports[0], ports[1]);
    SocketClient first = SocketClient::Tcp(ports[0]);
    SocketClient second = SocketClient::Tcp(ports[1]);
    first.Send("T 3\nL\n");
    EXPECT_EQ(first.ReadLine(), "0\r\n");
    second.Send("n\n");
    EXPECT_EQ(second.ReadLine(), kIdentity);
    EXPECT_TRUE(sim.WaitFor("@1 > ZQK 3907 (ver.10.14)"));
    // No wait is needed: first had its reply to L, sent after T 3, before second wrote n, so this
    // event was read on the way to the one above.
    EXPECT_NE(std::find(sim.Lines.begin(), sim.Lines.end(), "@0 = Total 3"), sim.Lines.end());
}

// What a process holds open, by kind: "socket", "anon_inode:[eventfd]", a path.
std::map<std::string, int> DescriptorKinds(int pid) {
    std::map<std::string, int> kinds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        std::string target = fs::read_symlink(entry.path(), error).string();
        if (error) continue;
        if (target.starts_with("socket:")) target = "socket";
        if (target.starts_with("pipe:")) target = "pipe";
        ++kinds[target];
    }
    return kinds;
}

// An instrument on TCP served by the loop holds its listener and its host's socket, nothing
// else: its port's own waits make their descriptors only for a wait that blocks, which the
// loop never does. Ten thousand of them fit in a limit of twenty thousand.
TEST(Instances, OnTcpAnInstrumentWithItsHostHoldsTwoDescriptors) {
    auto descriptors = [](int n) {
        SimProcess sim({"--headless", "--instances", std::to_string(n), "--tcp", "0"});
        std::vector<SocketClient> hosts;
        for (const std::string& open : WaitForOpen(sim, n)) {
            hosts.push_back(SocketClient::Tcp(std::stoi(open.substr(open.rfind(':') + 1))));
        }
        EXPECT_EQ(hosts.size(), static_cast<std::size_t>(n)) << sim.Stderr();
        for (SocketClient& host : hosts) host.Send("n\n");
        for (SocketClient& host : hosts) EXPECT_EQ(host.ReadLine(), kIdentity);
        return DescriptorKinds(sim.Pid());
    };
    auto others = [](const std::map<std::string, int>& kinds) {
        int sum = 0;
        for (const auto& [kind, count] : kinds) sum += kind == "socket" ? 0 : count;
        return sum;
    };
    const auto one = descriptors(1);
    const auto hundred = descriptors(100);
    SCOPED_TRACE(testing::PrintToString(one) + " against " + testing::PrintToString(hundred));
    EXPECT_EQ(hundred.at("socket") - one.at("socket"), 99 * 2);
    // The shared loop's own may grow by one or two with the work, never by the instrument.
    EXPECT_LE(others(hundred) - others(one), 2);
}

}  // namespace
}  // namespace zqk
