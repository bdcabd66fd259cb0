// Control clients that misbehave, in numbers or by never reading, and a simulator that stops
// answering its clients: no one holds up another, nothing spins, and every wait ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_limit.hpp"
#include "proc_stat.hpp"
#include "sim_process.hpp"
#include "socket_client.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

using test::SimProcess;
using test::SocketClient;
using test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The simulator on a pseudo-terminal with its control socket.
class ControlClients : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr(); }

    // A client that asks for Total and gets it.
    static testing::AssertionResult Served(SocketClient& client) {
        client.Send("get Total\n");
        const std::string reply = client.ReadLine();
        if (reply == "ok 0\n") return testing::AssertionSuccess();
        return testing::AssertionFailure() << "reply '" << reply << "'";
    }
    std::pair<std::string, int> Ctl(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"ctl", socket};
        args.insert(args.end(), words.begin(), words.end());
        SimProcess ctl(args);
        const int status = ctl.Wait();
        return {ctl.Lines.empty() ? ctl.Stderr() : ctl.Lines.front(), status};
    }
    // Ends the simulator and returns its standard error.
    std::string Stop() {
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), 0) << "SIGTERM ends it, whatever its clients do";
        return sim.Stderr();
    }

    TempDir dir;
    std::string socket = dir / "ctl.sock";
    SimProcess sim{{"--headless", "--pty", dir / "zqk", "--control", socket}};
};

TEST_F(ControlClients, OneThatNeverReadsHoldsUpNoOneAndIsDroppedPastTheBound) {
    auto greedy = SocketClient::Unix(socket);
    ASSERT_TRUE(greedy.Connected());
    greedy.Send("get\n");
    std::size_t replySize = 0;
    for (std::string line; line != "ok\n"; replySize += line.size()) line = greedy.ReadLine();

    // Half the bound's worth of replies: more than the socket holds, so that the simulator
    // keeps the rest, but not enough to drop the client.
    std::string gets;
    for (std::size_t i = 0; i < (1u << 19) / replySize; ++i) gets += "get\n";
    const auto deadline = Clock::now() + test::kLineLimit;
    for (std::size_t sent = 0; sent < gets.size() && Clock::now() < deadline;) {
        const ssize_t n = greedy.TrySend(gets.substr(sent));
        ASSERT_GE(n, 0) << "dropped too soon";
        sent += static_cast<std::size_t>(n);
        if (n == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Ctl({"get", "Total"}), std::make_pair(std::string("ok 0"), 0));

    // And on, until the simulator has had enough.
    bool dropped = false;
    while (!dropped && Clock::now() < deadline + test::kLineLimit) {
        const ssize_t n = greedy.TrySend(gets);
        dropped = n < 0;
        if (n == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(Ctl({"get", "Total"}), std::make_pair(std::string("ok 0"), 0));
    const std::string err = Stop();
    EXPECT_NE(err.find("control socket " + socket +
                       ": dropped a client that left more than 1 MiB of replies unread"),
              std::string::npos)
        << err;
}

TEST_F(ControlClients, PastSixtyFourTheNextIsRefusedUntilOneLeaves) {
    std::vector<SocketClient> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(SocketClient::Unix(socket));
        ASSERT_TRUE(Served(clients.back())) << "client " << i;
    }
    auto refused = SocketClient::Unix(socket);
    EXPECT_EQ(refused.ReadLine(), "error too many control clients at once (64); try again later\n");
    EXPECT_EQ(refused.ReadLine(), "") << "and closed";
    // `ctl` too says why, whether its line went out before the refusal or after it.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Ctl({"get", "Total"}),
                  std::make_pair(std::string("error too many control clients at once (64); try "
                                             "again later"),
                                 1));
    }
    clients.pop_back();
    auto next = SocketClient::Unix(socket);
    EXPECT_TRUE(Served(next));
    clients.clear();
    const std::string err = Stop();
    EXPECT_NE(err.find("control socket " + socket +
                       ": 64 clients at once; refusing more until one leaves"),
              std::string::npos)
        << err;
}

// The descriptor limit that leaves a process room for n more: new descriptors take the lowest
// free numbers, and the limit bounds the number, not the count.
int LimitForMore(int pid, int n) {
    std::set<int> open;
    DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent* entry = fds ? readdir(fds) : nullptr) {
        if (entry->d_name[0] != '.') open.insert(std::stoi(entry->d_name));
    }
    if (fds) closedir(fds);
    int limit = 0;
    for (int free = 0; free < n; ++limit) free += open.contains(limit) ? 0 : 1;
    return limit;
}

TEST_F(ControlClients, OutOfDescriptorsNewClientsWaitWithoutSpinningUntilOneLeaves) {
    ZQK_SKIP_UNDER_SANITIZERS_AT_DESCRIPTOR_LIMIT();
    // One client served first: under the sanitizers a check the simulator meets the first time
    // takes descriptors of its own, which it will not have then.
    auto first = SocketClient::Unix(socket);
    ASSERT_TRUE(Served(first));
    rlimit nofile{};
    ASSERT_EQ(prlimit(sim.Pid(), RLIMIT_NOFILE, nullptr, &nofile), 0);
    nofile.rlim_cur = static_cast<rlim_t>(LimitForMore(sim.Pid(), 2));
    ASSERT_EQ(prlimit(sim.Pid(), RLIMIT_NOFILE, &nofile, nullptr), 0) << std::strerror(errno);
    std::vector<SocketClient> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(SocketClient::Unix(socket));
        ASSERT_TRUE(Served(clients.back())) << "client " << i;
    }
    auto waiting = SocketClient::Unix(socket);
    ASSERT_TRUE(waiting.Connected()) << "queued, not yet taken";
    waiting.Send("get Total\n");
    EXPECT_LT(test::CpuSecondsOver(sim.Pid(), test::kIdle), test::kSpinSeconds);
    EXPECT_EQ(waiting.Received(), "");
    clients.pop_back();
    EXPECT_EQ(waiting.ReadLine(), "ok 0\n");
    const std::string err = Stop();
    EXPECT_NE(err.find("control socket " + socket + ": out of file descriptors"), std::string::npos)
        << err;
}

TEST_F(ControlClients, CtlGivesUpOnASimulatorThatDoesNotAnswerNamingTheSocketAndTheLimit) {
    sim.Signal(SIGSTOP);
    const struct {
        std::vector<std::string> timeout;
        std::string limit;
    } cases[] = {
        {{"--timeout", "0.5"}, "0.5"},
        {{"--timeout=2"}, "2"},
        {{}, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::vector<std::string> args = {"ctl"};
        args.insert(args.end(), c.timeout.begin(), c.timeout.end());
        args.insert(args.end(), {socket, "get", "Total"});
        SimProcess ctl(args);
        EXPECT_EQ(ctl.Wait(30s), 1);
        EXPECT_EQ(ctl.Stderr(), "zqk3907-sim: control socket " + socket + ": no reply within " +
                                    c.limit + " s (see ctl --timeout)\n");
        EXPECT_TRUE(ctl.Lines.empty());
    }
    sim.Signal(SIGCONT);
    EXPECT_EQ(Ctl({"get", "Total"}), std::make_pair(std::string("ok 0"), 0));
    Stop();
}

TEST(ControlClient, BadTimeOutIsRefusedWithStatus2) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--timeout", "0", "s", "get"}, "ctl --timeout: '0' is not a number of seconds"},
        {{"--timeout=x", "s", "get"}, "ctl --timeout: 'x' is not a number of seconds"},
        {{"--timeout"}, "ctl --timeout: a value is missing"},
        {{"--timeout", "1", "s"}, "usage: zqk3907-sim ctl [--timeout SECONDS] SOCKET COMMAND..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"ctl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimProcess ctl(args);
        EXPECT_EQ(ctl.Wait(), 2);
        const std::string err = ctl.Stderr();
        EXPECT_TRUE(err.starts_with("zqk3907-sim: " + c.message)) << err;
    }
}

}  // namespace
}  // namespace zqk
