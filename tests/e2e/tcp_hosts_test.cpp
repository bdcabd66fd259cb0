// Hosts that come and go on the TCP line, one at a time: each starts as on a fresh cable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.hpp"
#include "socket_client.hpp"

namespace zqk {
namespace {

using test::SimProcess;
using test::SocketClient;

// The fixture starts one simulator per test, and SetUp learns the port from its "# open" line
// before any client connects. The tests then connect clients in turn and check that each is served
// as if it were the first, that a second one at the same time is turned away, and that a silent
// one is dropped. Event lines are compared after the process has ended.
const std::string kIdentityLine = "ZQK 3907 (ver.10.14)\r\n";

// The simulator on a TCP port of the system's choosing.
class TcpHosts : public testing::Test {
  protected:
    explicit TcpHosts(const std::vector<std::string>& extra = {})
        : sim([&] {
              std::vector<std::string> args = {"--headless", "--tcp", "0"};
              args.insert(args.end(), extra.begin(), extra.end());
              return args;
          }()) {}
    void SetUp() override {
        // Done here and not in the constructor, where ASSERT cannot be used.
        auto open = sim.WaitFor("# open tcp 127.0.0.1:");
        ASSERT_TRUE(open) << sim.Stderr();
        port = std::stoi(open->substr(open->rfind(':') + 1));
    }

    SimProcess sim;
    int port = 0;
};

TEST_F(TcpHosts, ANewHostStartsWithAnEmptyLine) {
    const struct {
        const char* name;
        std::string leftover;
    } cases[] = {
        {"a command without its LF", "A0 5"},
        {"a line longer than the framer takes", std::string(70'000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client is a temporary, gone at the end of this statement, so the connection closes
        // with the text still unfinished.
        SocketClient(SocketClient::Tcp(port)).Send(c.leftover);
        auto next = SocketClient::Tcp(port);
        next.Send("n\n");
        EXPECT_EQ(next.ReadLine(), kIdentityLine) << "its first line is its own";
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    // One "< n" for each case. Had the leftover been kept, the first would read "< A0 5n".
    EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), "< n"), 2);
    for (const std::string& line : sim.Lines) EXPECT_FALSE(line.starts_with("= A0")) << line;
}

TEST_F(TcpHosts, EventsTellOfHostsThatComeAreTurnedAwayAndGo) {
    {
        auto first = SocketClient::Tcp(port);
        first.Send("n\n");
        ASSERT_EQ(first.ReadLine(), kIdentityLine);
        auto second = SocketClient::Tcp(port);
        EXPECT_TRUE(second.WaitForClose()) << "one host at a time";
        ASSERT_TRUE(sim.WaitFor("# host refused"));
    }
    // Waits for the first host's leaving to be noticed before the signal, so that the detach is
    // not merely part of shutting down.
    ASSERT_TRUE(sim.WaitFor("# host detached"));
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    std::vector<std::string> hosts;
    for (const std::string& line : sim.Lines) {
        // Keeps host events and received lines only; replies and port events are left out of the
        // comparison.
        if (line.starts_with("# host") || line.starts_with("< ")) hosts.push_back(line);
    }
    const std::vector<std::string> expected = {"# host attached", "< n", "# host refused",
                                               "# host detached"};
    EXPECT_EQ(hosts, expected);
}

class IdleTcpHosts : public TcpHosts {
  protected:
    IdleTcpHosts() : TcpHosts({"--tcp-idle", "2"}) {}
};

TEST_F(IdleTcpHosts, AHostThatSendsNothingForTheLimitMakesWayForTheNext) {
    auto host = SocketClient::Tcp(port);
    // Talking keeps the line: a query every tenth of a second, for longer than the limit.
    for (int i = 0; i < 30; ++i) {
        host.Send("n\n");
        ASSERT_EQ(host.ReadLine(), kIdentityLine) << i;
        // 30 rounds of 100 ms take at least 3 seconds, past the limit of 2, so only the traffic
        // can have kept the connection open.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(host.WaitForClose()) << "closed once it has been silent for the limit";
    auto next = SocketClient::Tcp(port);
    next.Send("n\n");
    EXPECT_EQ(next.ReadLine(), kIdentityLine);
}

// A host that sends a burst of queries and then neither reads nor sends: its replies fill the
// sockets' buffers, and the instrument's writes to it stop at the idle limit, which frees the
// line for the next host.
TEST(IdleHosts, AHostThatStopsReadingIsClosedAtTheLimitAndTheNextIsServed) {
    for (const std::string scheme : {"tcp", "rfc2217"}) {
        SCOPED_TRACE(scheme);
        SimProcess sim({"--headless", "--" + scheme, "0", "--tcp-idle", "2", "--poll-ms", "0"});
        auto open = sim.WaitFor("# open " + scheme + " 127.0.0.1:");
        ASSERT_TRUE(open) << sim.Stderr();
        const int port = std::stoi(open->substr(open->rfind(':') + 1));
        const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(stalled, 0);
        // A small window; the system still holds a megabyte or more of replies before a send
        // has to wait.
        int small = 1;
        ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string burst;
        for (int i = 0; i < 300'000; ++i) burst += "n\n";
        // What the instrument's side takes; it stops taking once its replies cannot go out.
        for (std::size_t done = 0; done < burst.size();) {
            const ssize_t n = ::send(stalled, burst.data() + done, burst.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ASSERT_TRUE(sim.WaitFor("# host detached", std::chrono::seconds(20)))
            << "the line is still held";
        auto next = SocketClient::Tcp(port);
        next.Send("n\n");
        EXPECT_EQ(next.ReadLine(), kIdentityLine) << "the next host has the line";
        ::close(stalled);
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), 0);
        EXPECT_NE(sim.Stderr().find(scheme + " 127.0.0.1:" + std::to_string(port) +
                                    ": the host neither sent nor read for 2 s (--tcp-idle): "
                                    "closed, so that the next may have the line"),
                  std::string::npos)
            << sim.Stderr();
    }
}

}  // namespace
}  // namespace zqk
