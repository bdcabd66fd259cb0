// Wake cuts a read's wait short on every port that waits, and takes nothing from the line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host_end.hpp"
#include "paced_port.hpp"
#include "pty.hpp"
#include "pty_line.hpp"
#include "rfc2217_port.hpp"
#include "scoped_env.hpp"
#include "system_serial_port.hpp"
#include "tcp_port.hpp"

namespace zqk {
namespace {

// Long enough that a read that is not cut fails the test, never so long that it hangs.
constexpr int kLongWaitMs = 10000;

int ConnectTo(const SerialPort& port) {
    const std::string device = port.Device();
    const auto number = static_cast<std::uint16_t>(std::stoi(device.substr(device.rfind(':') + 1)));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(number);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// A port under test and a host that sends it bytes.
struct Line {
    std::unique_ptr<PseudoTerminal> pty;
    std::unique_ptr<SerialPort> port;
    std::unique_ptr<test::HostEnd> host;
};

std::unique_ptr<SerialPort> OnMaster(PseudoTerminal& pty) {
    auto serial = std::make_unique<SystemSerialPort>();
    serial->Attach(pty.DupMaster(), pty.SlaveName());
    return serial;
}

Line OverPty(const std::function<std::unique_ptr<SerialPort>(PseudoTerminal&)>& make) {
    Line line;
    line.pty = std::make_unique<PseudoTerminal>();
    line.port = make(*line.pty);
    line.host = std::make_unique<test::HostEnd>(line.pty->SlaveName());
    return line;
}

Line OverTcp(std::unique_ptr<SerialPort> port) {
    Line line;
    line.port = std::move(port);
    line.host = std::make_unique<test::HostEnd>(ConnectTo(*line.port));
    return line;
}

// The side channel in a runtime directory of the test's own.
class PortWake : public testing::Test {
    test::OwnRuntimeDir runtime_;
};

TEST_F(PortWake, WakeCutsAReadsWaitShortAndLosesNoByte) {
    const struct {
        const char* name;
        std::function<Line()> make;
    } cases[] = {
        {"the system's port", [] { return OverPty(OnMaster); }},
        {"the pseudo-terminal's line",
         [] {
             return OverPty([](PseudoTerminal& pty) {
                 return std::make_unique<PtyLinePort>(pty, OnMaster(pty), [](const HostNews&) {});
             });
         }},
        {"TCP", [] { return OverTcp(std::make_unique<TcpPort>("127.0.0.1", 0)); }},
        {"RFC 2217",
         [] {
             return OverTcp(std::make_unique<Rfc2217Port>("127.0.0.1", 0, std::nullopt,
                                                          [](const HostNews&) {}));
         }},
        {"paced",
         [] {
             return OverTcp(std::make_unique<PacedPort>(std::make_unique<TcpPort>("127.0.0.1", 0),
                                                        PacedPort::kByteTime9600));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line = c.make();
        SerialPort& port = *line.port;

        // From another thread, before the wait or during it: either way it ends the wait.
        std::thread waker([&] { port.Wake(); });
        EXPECT_EQ(port.Read(kLongWaitMs).status, Chunk::Status::Woken);
        waker.join();
        EXPECT_EQ(port.Read(0).status, Chunk::Status::TimedOut) << "the wake was taken";

        // A look does not wait, so it leaves the wake for the wait it is meant to end.
        port.Wake();
        EXPECT_EQ(port.Read(0).status, Chunk::Status::TimedOut);
        EXPECT_EQ(port.Read(kLongWaitMs).status, Chunk::Status::Woken);

        // Bytes that are there when a wake comes are still read.
        line.host->Write("n");
        port.Wake();
        Chunk chunk = port.Read(kLongWaitMs);
        if (chunk.status == Chunk::Status::Woken) chunk = port.Read(kLongWaitMs);
        ASSERT_TRUE(chunk.HasBytes());
        EXPECT_EQ(chunk.bytes[0], 'n');
    }
}

}  // namespace
}  // namespace zqk
