// The link on a device: a pseudo-terminal pair made by the test, whose master is the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "line_read.hpp"
#include "link_checks.hpp"
#include "pty_pair.hpp"
#include "serve_port.hpp"
#include "system_serial_port.hpp"
#include "zqk_3907.hpp"

namespace zqk {
namespace {

using test::PtyPair;
using test::WaitForInput;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A wait cut short must return well within kCutShort; uncut, it would last kLongWaitMs (or the
// 30 s DeadlockTimeout), so a fault fails the test instead of hanging it.
constexpr auto kCutShort = std::chrono::seconds(10);
constexpr int kLongWaitMs = 30'000;

template <typename Call>
Clock::duration TimeOf(Call call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

// The link opened by path on the slave of a pair whose master is the host's end, and its port,
// which the link owns.
class PtyLink : public testing::Test {
  protected:
    void SetUp() override {
        auto owned = T_zqk_3907::SystemPort(pair.SlavePath());
        serial = &dynamic_cast<SystemSerialPort&>(*owned);
        link = std::make_unique<T_zqk_3907>(std::move(owned), pair.SlavePath());
        ASSERT_TRUE(link->Opened()) << test::OpenError(*link);
    }

    PtyPair pair;
    SystemSerialPort* serial = nullptr;
    std::unique_ptr<T_zqk_3907> link;
};

TEST_F(PtyLink, PutsReplyLinesAndTheTestFrameOnTheWire) {
    link->SendLine("DEBUGMODE");
    link->SendTestFrame();
    link->SendLine("");
    EXPECT_EQ(pair.Host().Read(24),
              "DEBUGMODE\r\n"
              "\x01\x25\x20\x5A\x31\x05\x30\x30\x3D\x35\x03"
              "\r\n");
}

// CR, XON, XOFF, ^C and a high-bit LF would be turned, swallowed or end the line early if the
// line were not raw.
TEST_F(PtyLink, ReadsTheHostsLinesByteForByte) {
    const std::string sent =
        "A0 12.5\r\nL\x11\x13\x03 5\nX\x8A"
        "Y\nn\n";
    pair.Host().Write(sent);
    ASSERT_TRUE(WaitForInput(pair.Slave(), static_cast<int>(sent.size())));
    for (const char* want : {"A0 12.5\r", "L\x11\x13\x03 5", "X\nY", "n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(want)));
        ASSERT_TRUE(test::ReadLine(*link));
        EXPECT_EQ(link->Line, want);
    }
    EXPECT_FALSE(link->LineLost());
}

// A pseudo-terminal runs 8 bits without parity whatever it is told; that is normal, not a
// warning. Everything else must be raw.
TEST_F(PtyLink, ConfiguresARawLine) {
    termios tio{};
    ASSERT_EQ(tcgetattr(pair.Slave(), &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ISTRIP | INPCK | IXON | IXOFF | ICRNL | INLCR | IGNCR | PARMRK), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | CSTOPB | CRTSCTS), CREAD | CLOCAL | CSTOPB | CRTSCTS);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_FALSE(link->Warning());
}

// A program that holds the port with TIOCEXCL alone (no lock) keeps it, from root too: root
// may open such a port, but the link says it is in use, as for any other user.
TEST(PtyLinkHeld, PortHeldExclusivelyByAnotherProgramIsInUse) {
    PtyPair held;
    ASSERT_EQ(ioctl(held.Slave(), TIOCEXCL), 0);
    auto link = T_zqk_3907::Create(held.SlavePath());
    EXPECT_FALSE(link->Opened());
    EXPECT_THAT(test::OpenError(*link), HasSubstr(held.SlavePath()));
    EXPECT_THAT(test::OpenError(*link), HasSubstr("in use"));
    // Once it lets go, the port opens.
    ASSERT_EQ(ioctl(held.Slave(), TIOCNXCL), 0);
    EXPECT_TRUE(T_zqk_3907::Create(held.SlavePath())->Opened());
}

TEST_F(PtyLink, SecondOpenOfThePortFailsAsInUseAndLeavesTheFirstWorking) {
    auto second = T_zqk_3907::Create(pair.SlavePath());
    EXPECT_FALSE(second->Opened());
    EXPECT_THAT(test::OpenError(*second), HasSubstr(pair.SlavePath()));
    EXPECT_THAT(test::OpenError(*second), HasSubstr("in use"));
    second.reset();

    pair.Host().Write("n\n");
    ASSERT_TRUE(WaitForInput(pair.Slave(), 2));
    ASSERT_TRUE(test::ReadLine(*link));
    EXPECT_EQ(link->Line, "n");
}

// CLOSE then OPEN of the same port: the exclusive mode must go with the link, or users other
// than root find the port busy while anyone else still holds the device.
TEST_F(PtyLink, PortIsFreeAgainOnceTheLinkIsGone) {
    link.reset();
    int exclusive = -1;
    ASSERT_EQ(ioctl(pair.Slave(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    auto again = T_zqk_3907::Create(pair.SlavePath());
    EXPECT_TRUE(again->Opened()) << test::OpenError(*again);
}

TEST_F(PtyLink, CancelCutsAWaitForAByteShortAndLaterWaitsReturnAtOnce) {
    SerialPort& port = *serial;
    Chunk got;
    Clock::duration waited{};
    std::thread reader([&] { waited = TimeOf([&] { got = port.Read(kLongWaitMs); }); });
    port.Cancel();
    reader.join();
    EXPECT_EQ(got.status, Chunk::Status::Gone);
    EXPECT_LT(waited, kCutShort);

    EXPECT_LT(TimeOf([&] { EXPECT_EQ(port.Read(kLongWaitMs).status, Chunk::Status::Gone); }),
              kCutShort);
    EXPECT_FALSE(test::ReadLine(*link));
}

// The wait for a silent host has no time-out: it ends when the host speaks, when woken (also by
// a Wake that came first) and when cancelled.
TEST_F(PtyLink, WaitForTheHostEndsForItsBytesAWakeOrCancel) {
    SerialPort& port = *serial;
    auto ends = [&](const std::function<void()>& meanwhile) {
        auto waiting = std::async(std::launch::async, [&] { port.WaitForInput(); });
        meanwhile();
        const bool ended = waiting.wait_for(kCutShort) == std::future_status::ready;
        // A wait that did not end is freed, so that the test fails instead of hanging.
        if (!ended) port.Cancel();
        return ended;
    };
    EXPECT_TRUE(ends([&] { pair.Host().Write("n\n"); })) << "the host's bytes";
    ASSERT_TRUE(test::ReadLine(*link));
    EXPECT_EQ(link->Line, "n");
    EXPECT_TRUE(ends([&] { port.Wake(); })) << "a wake while it waits";
    port.Wake();
    EXPECT_TRUE(ends([] {})) << "a wake before it";
    EXPECT_TRUE(ends([&] { port.Cancel(); })) << "cancel";
}

// The host reads nothing for a while: a send hands the port what the line does not take and
// returns, and the port writes it, in order, as the line takes it again.
TEST_F(PtyLink, ASendTheLineCannotTakeNowReturnsAndIsWrittenAsTheLineTakesIt) {
    SystemSerialPort& port = *serial;
    // Far more than any pseudo-terminal holds; with the 30 s deadlock time, a send that waited
    // for the line would outlast the test.
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += std::to_string(i) + "\n";
    port.SendBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const PortWaits waits = port.Waits();
    ASSERT_TRUE(waits.holding);
    EXPECT_EQ(waits.writable, waits.readable[0]) << "the port's descriptor, for room to write";
    EXPECT_NE(waits.due, Clock::time_point::max()) << "no time for the held byte to be dropped";
    std::string heard;
    std::thread host([&] { heard = pair.Host().Read(text.size()); });
    test::ServeUntilSent(port);
    host.join();
    EXPECT_TRUE(heard == text) << "bytes lost or out of order: " << heard.size() << " of "
                               << text.size();
    EXPECT_EQ(test::ErrorOf(port), 0);
}

TEST_F(PtyLink, ByteTheLineNeverTakesIsDroppedAfterTheDeadlockTimeout) {
    SystemSerialPort& port = *serial;
    port.DeadlockTimeout = 50;
    // Far more than any pseudo-terminal holds.
    for (int i = 0; i < (1 << 22) && test::ErrorOf(port) == 0; ++i) port.SendByte('x');
    EXPECT_EQ(test::ErrorOf(port), ETIMEDOUT);
}

TEST_F(PtyLink, HostClosingItsEndIsReportedAsLineLostAtOnce) {
    pair.Host().Write("n\n");
    ASSERT_TRUE(WaitForInput(pair.Slave(), 2));
    ASSERT_TRUE(test::ReadLine(*link));
    EXPECT_FALSE(link->LineLost());

    pair.CloseMaster();
    EXPECT_LT(TimeOf([&] { EXPECT_EQ(serial->Read(kLongWaitMs).status, Chunk::Status::Gone); }),
              kCutShort);
    EXPECT_TRUE(link->LineLost());
    EXPECT_FALSE(test::ReadLine(*link));
    EXPECT_EQ(link->Line, "n");
}

TEST(OpenFailure, NamesThePortAndTheReason) {
    const struct {
        const char* device;
        const char* reason;
    } cases[] = {
        {"/dev/zqk-no-such-port", "no such device"},
        {"/dev/null", "not a serial device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        auto link = T_zqk_3907::Create(std::string(c.device));
        EXPECT_FALSE(link->Opened());
        EXPECT_EQ(test::OpenError(*link), std::string("cannot open ") + c.device + ": " + c.reason);
    }
}

// No waits on a port that did not open: a hundred reads would take 80 s if each waited.
TEST(OpenFailure, ReadsAndSendsOfAnUnopenedPortReturnAtOnce) {
    auto link = T_zqk_3907::Create(std::string("/dev/zqk-no-such-port"));
    ASSERT_FALSE(link->Opened());
    EXPECT_LT(TimeOf([&] {
                  for (int i = 0; i < 100; ++i) {
                      EXPECT_FALSE(test::ReadLine(*link));
                      link->SendLine("DEBUGMODE");
                  }
              }),
              kCutShort);
}

TEST(OpenFailure, ComPortNamesBothItsNameAndItsDevice) {
    auto link = T_zqk_3907::Create(3);
    if (link->Opened()) GTEST_SKIP() << "this machine has a working /dev/ttyS2";
    EXPECT_EQ(link->PortName, "COM3");
    EXPECT_THAT(test::OpenError(*link), HasSubstr("cannot open COM3 (/dev/ttyS2): "));
}

TEST(ComDevice, IsTheNthSerialPort) {
    EXPECT_EQ(SystemSerialPort::ComDevice(1), "/dev/ttyS0");
    EXPECT_EQ(SystemSerialPort::ComDevice(3), "/dev/ttyS2");
    EXPECT_EQ(SystemSerialPort::ComDevice(9), "/dev/ttyS8");
}

// --device takes a path: "COM3" there is a file of that name, never /dev/ttyS2.
TEST(OpenFailure, ADevicePathIsOpenedAsItIs) {
    for (const std::string path : {"COM3", "COM1", "/dev/pts/99999"}) {
        SCOPED_TRACE(path);
        auto link = T_zqk_3907::Create(path);
        ASSERT_FALSE(link->Opened());
        EXPECT_EQ(link->PortName, path);
        EXPECT_EQ(link->Device(), path);
        EXPECT_THAT(test::OpenError(*link), HasSubstr("cannot open " + path + ": "));
    }
}

}  // namespace
}  // namespace zqk
