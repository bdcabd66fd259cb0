// The parts of the link and the program that Windows has its own of: the waits, the COM port's
// names, TCP on Winsock and the control pipe. Run under Wine.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "canceller.hpp"
#include "control_exchange.hpp"
#include "control_socket.hpp"
#include "system_serial_port.hpp"
#include "tcp_port.hpp"

// HOST:PORT as bound, with the real port number: the port names itself "tcp HOST:PORT".
static std::string AddressOf(const zqk::SerialPort& port) {
    const std::string device = port.Device();
    return device.substr(device.find(' ') + 1);
}

namespace zqk {
namespace {

using namespace std::chrono_literals;

TEST(WindowsWaits, AWakeBeforeTheWaitEndsItUntilTaken) {
    Canceller canceller;
    Waker waker;
    const WaitHandle handles[] = {waker.Handle()};
    // A wait of 0 only polls, so each check sees the handle's state at that moment.
    EXPECT_EQ(canceller.Wait(handles, 0), Canceller::Result::TimedOut);
    waker.Wake();
    // Not an index into handles, so the 0 below can only have been written by Wait.
    std::size_t which = 99;
    EXPECT_EQ(canceller.Wait(handles, 0, &which), Canceller::Result::Ready);
    EXPECT_EQ(which, 0u);
    EXPECT_EQ(canceller.Wait(handles, 0), Canceller::Result::Ready) << "set until taken";
    waker.Take();
    EXPECT_EQ(canceller.Wait(handles, 0), Canceller::Result::TimedOut);
}

TEST(WindowsWaits, CancelEndsAWaitUnderWayAndEveryLaterOne) {
    Canceller canceller;
    Waker never;
    const WaitHandle handles[] = {never.Handle()};
    Canceller::Result result = Canceller::Result::Ready;
    // The handle is not set until after the join, so only Cancel can end this wait. The join also
    // makes result safe to read here.
    std::thread waiter([&] { result = canceller.Wait(handles, -1); });
    // Time for the thread to get into its wait. Should it come late, the test still holds, since a
    // cancel also ends waits begun after it.
    std::this_thread::sleep_for(50ms);
    canceller.Cancel();
    waiter.join();
    EXPECT_EQ(result, Canceller::Result::Cancelled);
    never.Wake();
    EXPECT_EQ(canceller.Wait(handles, -1), Canceller::Result::Cancelled)
        << "cancelled wins over a handle that is set too";
    EXPECT_TRUE(canceller.Cancelled());
}

TEST(WindowsComPort, NamesAsWindowsOpensThem) {
    // COM1 to COM256 gain the device prefix; a name that has it already, is out of range, has
    // trailing characters or is in lower case comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"COM1", "\\\\.\\COM1"},
        {"COM12", "\\\\.\\COM12"},  // above COM9 only the device path opens it
        {"COM256", "\\\\.\\COM256"},
        {"\\\\.\\COM3", "\\\\.\\COM3"},
        {"COM0", "COM0"},
        {"COM", "COM"},
        {"COM1x", "COM1x"},
        {"com2", "com2"},
    };
    for (const auto& [name, device] : cases) {
        EXPECT_EQ(SystemSerialPort::DeviceForName(name), device) << name;
    }
}

TEST(WindowsComPort, APortThatIsNotThereFailsNamingIt) {
    SystemSerialPort port;
    // Connect does not throw here: the error is kept in Failure, which must be seen to be set
    // before it is dereferenced below.
    port.Connect("COM199", "COM199");
    EXPECT_FALSE(port.IsOpen());
    ASSERT_TRUE(port.Failure());
    EXPECT_EQ(port.Failure()->kind, LinkError::Kind::Open);
    EXPECT_NE(Describe(*port.Failure()).find("COM199 (\\\\.\\COM199)"), std::string::npos)
        << Describe(*port.Failure());
    EXPECT_EQ(port.Read(10).status, Chunk::Status::Gone) << "a closed port answers at once";
}

// A host on loopback: a blocking Winsock client.
class TcpHost {
  public:
    // Makes no WSAStartup call, which Winsock needs before socket, so a TcpPort is made first in
    // the test that uses this.
    explicit TcpHost(const std::string& address) {
        const auto colon = address.rfind(':');
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u_short>(std::stoi(address.substr(colon + 1))));
        inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
        s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The system completes a connection to a listening socket before the program accepts it,
        // so this succeeds even for a host that is then turned away.
        EXPECT_EQ(connect(s_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // Winsock takes this timeout as a DWORD of milliseconds, not as a timeval.
        DWORD ms = 5000;
        setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    }
    ~TcpHost() { Close(); }
    void Send(const std::string& bytes) {
        ::send(s_, bytes.data(), static_cast<int>(bytes.size()), 0);
    }
    // What comes before the port closes the connection (or 5 s pass).
    std::string ReadToEnd() {
        std::string got;
        char buf[256];
        // recv gives 0 when the other end closes and a negative value on a timeout or error;
        // either ends the loop with what came so far.
        for (int n; (n = recv(s_, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
    void Close() {
        // The destructor calls this again after an explicit Close, so the handle is forgotten once
        // closed.
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = INVALID_SOCKET;
    }

  private:
    SOCKET s_ = INVALID_SOCKET;
};

// TCP may deliver one send in pieces, so this gathers until count bytes are there or 5 s pass.
// Bytes beyond count in the last piece are kept, so a comparison shows them too.
std::string Take(TcpPort& port, std::size_t count) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        for (std::uint8_t byte : port.RecvBytes(100)) got += static_cast<char>(byte);
    }
    return got;
}

TEST(WindowsTcpPort, OneHostAtATimeAndALeavingHostsLastBytesBeforeTheNext) {
    std::vector<HostNews::Kind> news;
    // Port 0 has the system pick a free one, which AddressOf then reads back. The callback writes
    // to news, which is declared first and so outlives the port.
    TcpPort port("127.0.0.1", 0, std::nullopt, [&](const HostNews& n) { news.push_back(n.kind); });
    {
        TcpHost first(AddressOf(port));
        first.Send("n\n");
        EXPECT_EQ(Take(port, 2), "n\n");
        const std::uint8_t reply[] = {'o', 'k'};
        port.SendBytes(reply);
        TcpHost second(AddressOf(port));
        // The first host has nothing waiting and the second's connection brings no bytes, so this
        // comes back empty.
        EXPECT_EQ(port.RecvBytes(200).size(), 0u);
        EXPECT_EQ(second.ReadToEnd(), "") << "the second host is closed at once";
        first.Send("last\n");
        // Closed before the port has read the line, so the bytes and the end of the connection are
        // both waiting when Take runs.
        first.Close();
        EXPECT_EQ(Take(port, 5), "last\n") << "what a leaving host sent is read";
    }
    TcpHost third(AddressOf(port));
    third.Send("x");
    EXPECT_EQ(Take(port, 1), "x");
    // The first and third hosts count as sessions; the refused second does not.
    EXPECT_EQ(port.Session(), 2u);
    EXPECT_EQ(news, (std::vector{HostNews::Kind::Attached, HostNews::Kind::Refused,
                                 HostNews::Kind::Detached, HostNews::Kind::Attached}));
}

TEST(WindowsTcpPort, WakeAndCancelEndAWaitForInput) {
    TcpPort port("127.0.0.1", 0);
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        port.Wake();
    });
    port.WaitForInput();
    waker.join();
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        port.Cancel();
    });
    // No host ever connects and the wait has no limit, so only the cancel can end it.
    EXPECT_EQ(port.RecvBytes(-1).size(), 0u);
    canceller.join();
}

TEST(WindowsTcpPort, AnAddressInUseIsRefusedNamingIt) {
    TcpPort first("127.0.0.1", 0);
    const std::string address = AddressOf(first);
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    // Reaching ADD_FAILURE means the second listener was made; the constructor has to throw
    // LinkFailure instead.
    try {
        TcpPort second("127.0.0.1", port);
        ADD_FAILURE() << "a second listener on " << address;
    } catch (const LinkFailure& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on " + address), std::string::npos)
            << e.what();
    }
}

std::string Ask(const std::string& pipe, const std::string& line, int& err) {
    std::string reply;
    // err takes the result of Exchange, 0 for success, and the reply is returned either way.
    err = Exchange(pipe, line, ControlClock::now() + 5s, reply);
    return reply;
}

TEST(WindowsControlPipe, EachLineGetsItsReplyAndClientsComeAndGo) {
    // Pipe names are shared by the whole machine; the process id keeps runs at the same time
    // apart.
    const std::string name = "zqk-parts-" + std::to_string(GetCurrentProcessId());
    ControlSocket control(name);
    // The handler gets the line without its newline and the reply gains one: "ping\n" comes back
    // as "ok ping\n".
    control.Start([](std::string_view line) { return "ok " + std::string(line); },
                  [](const std::string&) {});
    // Starts at a value that is not success, so the 0 checked below must come from Ask.
    int err = -1;
    EXPECT_EQ(Ask(name, "ping\n", err), "ok ping\n");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(Ask("\\\\.\\pipe\\" + name, "a\nb\n", err), "ok a\nok b\n") << "a full path too";
    // The refusal comes as the line grows too long, as a reply of its own.
    EXPECT_EQ(
        Ask(name, std::string(ControlSocket::kMaxLine + 1, 'x') + "\n", err),
        "error the line is longer than " + std::to_string(ControlSocket::kMaxLine) + " bytes\n");
}

TEST(WindowsControlPipe, ANameInUseIsRefusedAndOneNotThereIsSaid) {
    const std::string name = "zqk-parts-used-" + std::to_string(GetCurrentProcessId());
    ControlSocket first(name);
    try {
        ControlSocket second(name);
        ADD_FAILURE() << "a second endpoint on " << name;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is using it"), std::string::npos) << e.what();
    }
    int err = 0;
    // Nothing serves this name, so only the error matters and the reply is dropped.
    Ask(name + "-none", "ping\n", err);
    EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace zqk
