// The RFC 2217 port over a real socket, with a client that speaks raw Telnet.
#include "rfc2217_port.hpp"
#include "serve_port.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "read_byte.hpp"
#include "uart_model.hpp"

// HOST:PORT as bound, with the real port number: the port names itself "tcp HOST:PORT".
static std::string AddressOf(const zqk::SerialPort& port) {
    const std::string device = port.Device();
    return device.substr(device.find(' ') + 1);
}

namespace zqk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using T = TelnetComPort;

// Frames one COM-PORT-OPTION command: four bytes ahead, the value, two behind. A one-byte value
// makes 7 bytes and an empty one 6, the counts the reads below rely on. The value goes in as
// given, with no doubling of a 255.
Bytes Sb(std::uint8_t command, std::initializer_list<std::uint8_t> value) {
    Bytes out{T::kIac, T::kSb, T::kComPortOption, command};
    for (std::uint8_t byte : value) out.push_back(byte);
    out.push_back(T::kIac);
    out.push_back(T::kSe);
    return out;
}

class Rfc2217 : public testing::Test {
  protected:
    std::unique_ptr<Rfc2217Port> Serve(bool lenient = false) {
        return std::make_unique<Rfc2217Port>(
            "127.0.0.1", 0, std::nullopt,
            [this](const HostNews& n) { news.push_back(HostText(n)); }, lenient);
    }
    static int Connect(const Rfc2217Port& port) {
        const std::string address = AddressOf(port);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port =
            htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    static void Send(int fd, const Bytes& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Exactly n bytes, or fewer when the port closed the connection.
    static Bytes Read(int fd, std::size_t n) {
        Bytes got(n);
        const ssize_t r = ::recv(fd, got.data(), n, MSG_WAITALL);
        got.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
        return got;
    }
    // What the instrument reads until its line is silent.
    static std::string Line(Rfc2217Port& port) {
        std::string line;
        for (std::uint8_t b; (b = test::ReadByte(port, 500)) != 0;) line += static_cast<char>(b);
        return line;
    }
    // Agrees to COM-PORT-OPTION and reads what that brings: DO and the lines' state.
    static void Agree(Rfc2217Port& port, int fd) {
        Send(fd, {T::kIac, T::kWill, T::kComPortOption});
        test::ReadByte(port, 50);
        EXPECT_EQ(Read(fd, 3), (Bytes{T::kIac, T::kDo, T::kComPortOption}));
        EXPECT_EQ(Read(fd, 7), Sb(T::kNotifyModemState + 100, {0xB0}));
    }
    std::vector<std::string> news;
};

TEST_F(Rfc2217, HostRtsOffOrASuspendHoldsEachByteUntilTheDeadlockTimeoutDropsIt) {
    for (const Bytes& hold : {Sb(T::kSetControl, {12}), Sb(T::kFlowControlSuspend, {})}) {
        auto port = Serve();
        port->SetDeadlockTimeout(20);
        const int fd = Connect(*port);
        Agree(*port, fd);
        Send(fd, hold);
        const std::uint8_t held[] = {'a', 'b'};
        port->SendBytes(held);
        test::ServeUntilSent(*port);
        const Bytes release =
            hold.size() == 7 ? Sb(T::kSetControl, {11}) : Sb(T::kFlowControlResume, {});
        Send(fd, release);
        const std::uint8_t through[] = {'c', T::kIac};
        port->SendBytes(through);
        test::ServeUntilSent(*port);
        if (hold.size() == 7) {
            EXPECT_EQ(Read(fd, 7), Sb(T::kSetControl + 100, {12}));
            EXPECT_EQ(Read(fd, 7), Sb(T::kSetControl + 100, {11}));
        }
        EXPECT_EQ(Read(fd, 3), (Bytes{'c', T::kIac, T::kIac})) << "a and b waited too long";
        ::close(fd);
    }
}

TEST_F(Rfc2217, SettingsMeetTheInstrumentsAsTwoUartsWouldAndAreToldOnce) {
    auto port = Serve();
    const int fd = Connect(*port);
    Agree(*port, fd);
    // The three settings and the text go out in one send, so the news can be checked for one line
    // about the finished 8N1 and not one for each step.
    Bytes set = Sb(T::kSetDataSize, {8});
    for (std::uint8_t b : Sb(T::kSetParity, {1})) set.push_back(b);
    for (std::uint8_t b : Sb(T::kSetStopSize, {1})) set.push_back(b);
    for (std::uint8_t b : Bytes{'n', '\n'}) set.push_back(b);
    Send(fd, set);
    EXPECT_EQ(Line(*port), "n\n");
    // Three answers of 7 bytes each, taken off so that the next read starts at the data.
    Read(fd, 21);
    const std::uint8_t reply[] = {'Z', 'n'};
    port->SendBytes(reply);
    // The two letters differ in parity. With seven bits and even parity, 'Z' (0x5A, four ones) has
    // parity bit 0, while 'n' (0x6E, five ones) has 1, which an 8N1 receiver takes for the eighth
    // data bit: 0xEE.
    EXPECT_EQ(Read(fd, 2), ReceivedAs(kInstrumentLine, {9600, 8, 'N', 1, true, false}, reply));
    const std::vector<std::string> told = {
        "attached", "9600 7E2 rtscts", "9600 8N1 rtscts",
        "the host's line is 9600 baud 8N1 with RTS/CTS; the instrument's is 9600 7E2 RTS/CTS"};
    EXPECT_EQ(news, told);
    ::close(fd);
}

// 4 KB at 300 baud 8N1 are about 100,000 bytes to the instrument's UART, read four a poll step.
TEST_F(Rfc2217, ASlowHostsFloodIsBoundedAndTheNextHostIsServedAtOnce) {
    auto port = Serve();
    const int slow = Connect(*port);
    Agree(*port, slow);
    // The rate is four bytes, high byte first: 0x012C is 300.
    Bytes flood = Sb(T::kSetBaudRate, {0, 0, 0x01, 0x2C});
    for (const Bytes& set : {Sb(T::kSetDataSize, {8}), Sb(T::kSetParity, {1}),
                             Sb(T::kSetStopSize, {1}), Bytes(4096, 'x')}) {
        flood.insert(flood.end(), set.begin(), set.end());
    }
    Send(slow, flood);
    // These few reads let the port take in the flood before its host leaves; the bulk is still
    // pending when the next host comes.
    for (int i = 0; i < 4; ++i) test::ReadByte(*port, 50);
    ::close(slow);
    const int next = Connect(*port);
    Send(next, {'n', '\n'});
    // Each call takes one byte, as the instrument's line does: the slow host's are given up
    // within a few steps of the next host coming, not after the last of them is read.
    int reads = 0;
    // The limit lies above the roughly 100,000 bytes of the whole flood, so a port that read them
    // all would still reach 'n' and fail on the count below.
    for (std::uint8_t last = 0; last != 'n' && reads < 200'000; ++reads)
        last = test::ReadByte(*port, 50);
    EXPECT_LT(reads, 100);
    EXPECT_EQ(Line(*port), "\n");
    const std::string overrun = HostText({HostNews::Kind::Overrun});
    EXPECT_EQ(std::count(news.begin(), news.end(), overrun), 1) << "said once";
    // The next host sent raw text only, so no line of settings follows its attachment.
    EXPECT_EQ(news.back(), "attached");
    ::close(next);
}

TEST_F(Rfc2217, TheHostSeesItsLinesFallWhenThePortCloses) {
    auto port = Serve();
    const int fd = Connect(*port);
    Agree(*port, fd);
    port.reset();
    // From all on (0xB0) to all off: the state bits are clear and the change bits for CTS, DSR and
    // CD stand, 0x01 + 0x02 + 0x08 = 0x0B.
    EXPECT_EQ(Read(fd, 7), Sb(T::kNotifyModemState + 100, {0x0B}));
    EXPECT_EQ(Read(fd, 1), Bytes{}) << "then the connection closes";
    ::close(fd);
}

TEST_F(Rfc2217, ANewHostStartsAfreshAndASecondOneIsRefused) {
    auto port = Serve();
    const int first = Connect(*port);
    Agree(*port, first);
    // RTS is left off on purpose: if it outlived this host, the reply to the third one would be
    // held.
    Send(first, Sb(T::kSetControl, {12}));
    test::ReadByte(*port, 50);
    const int second = Connect(*port);
    test::ReadByte(*port, 50);
    EXPECT_EQ(Read(second, 1), Bytes{}) << "refused while one is served";
    ::close(second);
    ::close(first);
    const int third = Connect(*port);
    Send(third, {'n', '\n'});
    EXPECT_EQ(Line(*port), "n\n");
    const std::uint8_t reply[] = {'o', 'k'};
    port->SendBytes(reply);
    EXPECT_EQ(Read(third, 2), (Bytes{'o', 'k'})) << "its RTS is on and it speaks raw bytes";
    ::close(third);
    // The third host adds only its attachment: the first one's Telnet agreement is not carried
    // over to it.
    EXPECT_EQ(news, (std::vector<std::string>{"attached", "9600 7E2 rtscts", "refused", "detached",
                                              "attached"}));
}

TEST_F(Rfc2217, AClientSendingTelnetWithoutEndHoldsNoWaitPastItsTime) {
    auto port = Serve();
    const int fd = Connect(*port);
    std::atomic<bool> stop = false;
    std::thread spew([&] {
        const Bytes nops(4096, T::kNop);
        Bytes stream;
        // Pairs of IAC and NOP keep the socket busy but hold no data, so a wait that began anew
        // with each arrival would not end.
        for (std::uint8_t nop : nops) stream.insert(stream.end(), {T::kIac, nop});
        while (!stop) ::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
    });
    EXPECT_EQ(port->Read(50).status, Chunk::Status::TimedOut);
    const std::uint8_t reply[] = {'o', 'k'};
    port->SendBytes(reply);
    // The flag ends the loop, and the shutdown after it frees a send that is blocked on a full
    // socket. Both have to precede the join.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    spew.join();
    ::close(fd);
}

TEST_F(Rfc2217, GarbageNeverStopsTheLineAndAClientThatNeverReadsIsClosed) {
    auto port = Serve();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(
        std::stoi(AddressOf(*port).substr(AddressOf(*port).rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::mt19937 random(7);
    Bytes garbage(1 << 20);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
    // Requests that each want an answer, sent by a client that reads none. Whatever state the
    // garbage left the parser in, two bytes later the agreement is read as one.
    for (std::uint8_t b : Bytes{'x', 'x', T::kIac, T::kWill, T::kComPortOption})
        garbage.push_back(b);
    for (int i = 0; i < 2'000'000; ++i) {
        for (std::uint8_t b : Sb(T::kSetDataSize, {0})) garbage.push_back(b);
    }
    std::thread spew([&] { ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL); });
    // One byte a call: the garbage's data bytes are read one by one.
    for (int i = 0; i < 20'000'000 && (news.empty() || news.back() != "detached"); ++i)
        test::ReadByte(*port, 50);
    ::shutdown(fd, SHUT_RDWR);
    spew.join();
    ::close(fd);
    EXPECT_EQ(news.back(), "detached");
    const int next = Connect(*port);
    Send(next, {'n', '\n'});
    EXPECT_EQ(Line(*port), "n\n");
    ::close(next);
}

}  // namespace
}  // namespace zqk
