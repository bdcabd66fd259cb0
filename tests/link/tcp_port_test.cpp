#include "tcp_port.hpp"

#include "descriptor_limit.hpp"
#include "read_byte.hpp"
#include "serve_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// HOST:PORT as bound, with the real port number: the port names itself "tcp HOST:PORT".
static std::string AddressOf(const zqk::SerialPort& port) {
    const std::string device = port.Device();
    return device.substr(device.find(' ') + 1);
}

namespace zqk {
namespace {

// Every descriptor the process may open taken, under a limit lowered for the test; the limit
// and the descriptors are given back at the end.
class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp() {
        if (getrlimit(RLIMIT_NOFILE, &was_) != 0) return;
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0) return;
        ::close(probe);
        rlimit tight = was_;
        tight.rlim_cur = static_cast<rlim_t>(probe) + 8;
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        ok_ = true;
    }
    ~DescriptorsUsedUp() {
        for (int fd : fillers) ::close(fd);
        if (ok_) setrlimit(RLIMIT_NOFILE, &was_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    bool Ok() const { return ok_; }
    std::vector<int> fillers;

  private:
    rlimit was_{};
    bool ok_ = false;
};

// A bare number takes the loopback host, but an empty host before a colon is refused. Brackets
// around an IPv6 host are stripped, which keeps its own colons apart from the port's. 65535 is the
// highest port that fits in 16 bits; 65536 is refused, not wrapped to 0.
TEST(ParseTcpAddress, HostDefaultsToLoopbackAndPortIsChecked) {
    const struct {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> parsed;
    } cases[] = {
        {"5000", {{"127.0.0.1", 5000}}},
        {"0", {{"127.0.0.1", 0}}},
        {"0.0.0.0:5000", {{"0.0.0.0", 5000}}},
        {"localhost:65535", {{"localhost", 65535}}},
        {"[::1]:7", {{"::1", 7}}},
        {"65536", std::nullopt},
        {"host:", std::nullopt},
        {":5000", std::nullopt},
        {"50x0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        std::uint16_t port = 0;
        bool ok = ParseTcpAddress(c.text, host, port);
        // Asserted, because the lines below read the expected pair, which exists only when parsing
        // should succeed.
        ASSERT_EQ(ok, c.parsed.has_value());
        if (ok) {
            EXPECT_EQ(host, c.parsed->first);
            EXPECT_EQ(port, c.parsed->second);
        }
    }
}

int ConnectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

std::uint16_t PortOf(const TcpPort& tcp) {
    const std::string address = AddressOf(tcp);
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(TcpPort, CarriesBytesBothWaysAndWaitsForTheNextHost) {
    TcpPort tcp("127.0.0.1", 0);
    EXPECT_TRUE(AddressOf(tcp).starts_with("127.0.0.1:"));
    EXPECT_EQ(tcp.Read(0).status, Chunk::Status::TimedOut) << "no host: nothing comes";
    tcp.SendByte('x');  // no host: dropped, not queued for the next one

    int host = ConnectTo(PortOf(tcp));
    ASSERT_EQ(::send(host, "n\n", 2, 0), 2);
    EXPECT_EQ(test::ReadByte(tcp, 5000), 'n');
    EXPECT_EQ(test::ReadByte(tcp, 5000), '\n');
    EXPECT_TRUE(tcp.HostConnected());
    for (char c : std::string("ok\r\n")) tcp.SendByte(static_cast<std::uint8_t>(c));
    char buf[4] = {};
    EXPECT_EQ(::recv(host, buf, sizeof buf, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "ok\r\n");

    ::close(host);
    EXPECT_EQ(tcp.Read(200).status, Chunk::Status::TimedOut);
    EXPECT_FALSE(tcp.HostConnected());
    EXPECT_FALSE(tcp.LineLost()) << "a host leaving is no lost line";

    int next = ConnectTo(PortOf(tcp));
    ASSERT_EQ(::send(next, "L\n", 2, 0), 2);
    EXPECT_EQ(test::ReadByte(tcp, 5000), 'L');
    ::close(next);
}

TEST(TcpPort, SecondHostIsClosedWhileOneIsServed) {
    TcpPort tcp("127.0.0.1", 0);
    int first = ConnectTo(PortOf(tcp));
    // The first host must be taken before the second connects, or the test would not show which of
    // them is served.
    EXPECT_EQ(tcp.Read(200).status, Chunk::Status::TimedOut);
    ASSERT_TRUE(tcp.HostConnected());
    int second = ConnectTo(PortOf(tcp));
    EXPECT_EQ(tcp.Read(200).status, Chunk::Status::TimedOut);
    char c = 0;
    // A recv of 0 is an orderly close; an error would be -1.
    EXPECT_EQ(::recv(second, &c, 1, 0), 0) << "closed at once";
    ASSERT_EQ(::send(first, "n\n", 2, 0), 2);
    EXPECT_EQ(test::ReadByte(tcp, 5000), 'n');
    ::close(first);
    ::close(second);
}

// Out of descriptors, a host that connects waits in the listener's queue: the port says so once
// (not at each try), rests between tries instead of spinning on a listener that stays readable,
// and takes the host once a descriptor is free.
TEST(TcpPort, OutOfDescriptorsAHostWaitsAndIsTakenOnceOneIsFree) {
    ZQK_SKIP_UNDER_SANITIZERS_AT_DESCRIPTOR_LIMIT();
    std::mutex mu;
    std::vector<std::string> notices;
    TcpPort tcp("127.0.0.1", 0, std::nullopt, [&](const HostNews& news) {
        std::lock_guard lock(mu);
        if (news.kind == HostNews::Kind::Notice) notices.push_back(news.text);
    });
    const auto noticeCount = [&] {
        std::lock_guard lock(mu);
        return notices.size();
    };
    const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(host, 0);
    // A wait that blocks makes the port's own waits now, before the fillers take the rest.
    EXPECT_EQ(tcp.Read(1).status, Chunk::Status::TimedOut);
    DescriptorsUsedUp restore;
    ASSERT_TRUE(restore.Ok());

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(PortOf(tcp));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(host, "n\n", 2, 0), 2);
    // Long enough for more than one try.
    EXPECT_EQ(tcp.Read(1500).status, Chunk::Status::TimedOut);
    EXPECT_FALSE(tcp.HostConnected());
    ASSERT_EQ(noticeCount(), 1u);
    {
        std::lock_guard lock(mu);
        EXPECT_NE(notices[0].find("out of file descriptors"), std::string::npos) << notices[0];
        EXPECT_NE(notices[0].find(AddressOf(tcp)), std::string::npos) << notices[0];
    }

    ::close(restore.fillers.back());
    restore.fillers.pop_back();
    EXPECT_EQ(test::ReadByte(tcp, 5000), 'n');
    EXPECT_TRUE(tcp.HostConnected());
    EXPECT_EQ(noticeCount(), 1u);
    ::close(host);
}

// A port served by the loop makes its own waits only for a wait that blocks: with no descriptor
// left then, the wait fails naming the port and the reason.
TEST(TcpPort, AFirstBlockingWaitWithNoDescriptorLeftNamesThePort) {
    ZQK_SKIP_UNDER_SANITIZERS_AT_DESCRIPTOR_LIMIT();
    TcpPort tcp("127.0.0.1", 0);
    EXPECT_EQ(tcp.Read(0).status, Chunk::Status::TimedOut) << "a look needs no descriptor";
    DescriptorsUsedUp restore;
    ASSERT_TRUE(restore.Ok());
    try {
        tcp.Read(1);
        ADD_FAILURE() << "waited with no descriptor";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(AddressOf(tcp)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Too many open files"), std::string::npos) << e.what();
    }
    // Once one is free, the next wait makes them.
    for (int fd : restore.fillers) ::close(fd);
    restore.fillers.clear();
    EXPECT_EQ(tcp.Read(1).status, Chunk::Status::TimedOut);
}

TEST(TcpPort, BusyAddressIsNamedWithTheReason) {
    TcpPort first("127.0.0.1", 0);
    try {
        TcpPort second("127.0.0.1", PortOf(first));
        ADD_FAILURE() << "bound twice";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(AddressOf(first)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
}

// The wait for a silent host has no time-out: meanwhile it takes a host that comes and closes
// it once idle too long, and it ends for a host's bytes, a wake (also one that came first) and
// cancel.
TEST(TcpPort, WaitForTheHostServesHostsAndEndsForBytesAWakeOrCancel) {
    // Hosts that stay silent for 50 ms are closed; the test's own 10 seconds only bound a failure.
    TcpPort tcp("127.0.0.1", 0, std::chrono::milliseconds(50));
    constexpr auto kCutShort = std::chrono::seconds(10);
    auto waiting = std::async(std::launch::async, [&] { tcp.WaitForInput(); });
    // A wait that does not end is freed before the test leaves, so that it fails, not hangs.
    struct CancelAtEnd {
        // Declared after the future and so destroyed before it: the destructor of a future from
        // std::async blocks until its task ends, and Cancel has to come first.
        TcpPort& port;
        ~CancelAtEnd() { port.Cancel(); }
    } cancelAtEnd{tcp};
    const int idle = ConnectTo(PortOf(tcp));
    char c = 0;
    EXPECT_EQ(::recv(idle, &c, 1, 0), 0) << "an idle host is closed while the port waits";
    // A zero wait only asks whether the task has ended.
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the wait ended for a host that said nothing";
    const int host = ConnectTo(PortOf(tcp));
    ASSERT_EQ(::send(host, "n\n", 2, 0), 2);
    ASSERT_EQ(waiting.wait_for(kCutShort), std::future_status::ready);
    // With no time to wait, these reads show that the bytes that ended the wait were kept for the
    // reader.
    EXPECT_EQ(test::ReadByte(tcp, 0), 'n');
    EXPECT_EQ(test::ReadByte(tcp, 0), '\n');

    waiting = std::async(std::launch::async, [&] { tcp.WaitForInput(); });
    // The new thread may not be waiting yet; the wake has to end the wait in either order.
    tcp.Wake();
    EXPECT_EQ(waiting.wait_for(kCutShort), std::future_status::ready) << "a wake";
    // Here nobody waits for certain, so the wake must be remembered for the wait that follows.
    tcp.Wake();
    waiting = std::async(std::launch::async, [&] { tcp.WaitForInput(); });
    EXPECT_EQ(waiting.wait_for(kCutShort), std::future_status::ready) << "a wake before it";
    waiting = std::async(std::launch::async, [&] { tcp.WaitForInput(); });
    tcp.Cancel();
    EXPECT_EQ(waiting.wait_for(kCutShort), std::future_status::ready) << "cancel";
    ::close(idle);
    ::close(host);
}

// A host that takes nothing more: each byte that finds no room within DeadlockTimeout is
// dropped, and what is held is dropped, the host closed, at the idle limit; both are said.
TEST(TcpPort, ASendToAHostThatStoppedReadingEndsAtTheIdleLimit) {
    std::vector<std::string> news;
    TcpPort tcp("127.0.0.1", 0, std::chrono::seconds(2),
                [&](const HostNews& n) { news.push_back(HostText(n)); });
    tcp.DeadlockTimeout = 20;
    const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1;
    ::setsockopt(host, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(PortOf(tcp));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(host, "n", 1, 0), 1);
    EXPECT_EQ(test::ReadByte(tcp, 10'000), 'n');
    ASSERT_TRUE(tcp.HostConnected());
    // More than the system holds for a host that reads nothing.
    tcp.SendBytes(std::vector<std::uint8_t>(32 << 20, 'x'));
    EXPECT_TRUE(tcp.HostConnected()) << "the send waited";
    test::ServeUntilSent(tcp);
    EXPECT_FALSE(tcp.HostConnected());
    ASSERT_EQ(news.size(), 4u) << testing::PrintToString(news);
    EXPECT_EQ(news[0], "attached");
    EXPECT_TRUE(news[1].starts_with(tcp.Device() + ": ")) << news[1];
    EXPECT_TRUE(news[1].ends_with(" bytes dropped: the host took none for 20 ms")) << news[1];
    EXPECT_EQ(news[2], tcp.Device() +
                           ": the host neither sent nor read for 2 s (--tcp-idle): closed, so "
                           "that the next may have the line");
    EXPECT_EQ(news[3], "detached");
    ::close(host);
}

TEST(TcpPort, CancelEndsAWaitingReceiveAtOnce) {
    TcpPort tcp("127.0.0.1", 0);
    std::thread canceller([&] { tcp.Cancel(); });
    // Cancel may run before or during this read, and both must give Gone. A lost cancel would show
    // as a time-out after a minute.
    EXPECT_EQ(tcp.Read(60'000).status, Chunk::Status::Gone);
    canceller.join();
}

}  // namespace
}  // namespace zqk
