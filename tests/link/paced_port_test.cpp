/*
 * Runs a PacedPort over a scripted port on a fake clock, so the spacing of bytes is checked
 * exactly and without real waiting. The port asks the clock for the present and for sleeps; a
 * sleep moves the clock to the moment asked for, and Send notes the time after each byte. The
 * scripted port underneath keeps what got through and supplies what is received.
 */
#include "paced_port.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "read_byte.hpp"
#include "scripted_port.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;
using Clock = PacedPort::Clock;

// Time that moves only when the port sleeps, so the test sees when each byte would leave.
struct FakeTime {
    Clock::time_point now{};
    std::vector<Clock::time_point> sentAt;
    bool cancelled = false;

    PacedPort::Timing Timing() {
        return {[this] { return now; },
                [this](Clock::time_point until) {
                    if (cancelled) return false;
                    now = std::max(now, until);
                    return true;
                }};
    }
};

class PacedPortTest : public testing::Test {
  protected:
    PacedPortTest() {
        auto inner = std::make_unique<test::ScriptedPort>();
        // Taken before the move leaves inner empty; port owns the object, so line is valid only
        // while port lives.
        line = inner.get();
        port =
            std::make_unique<PacedPort>(std::move(inner), PacedPort::kByteTime9600, time.Timing());
    }
    void Send(std::string_view bytes) {
        for (char c : bytes) {
            port->SendByte(static_cast<std::uint8_t>(c));
            time.sentAt.push_back(time.now);
        }
    }

    // Stands before port because the callbacks hold its address: members are destroyed in reverse
    // order, so it outlives the port.
    FakeTime time;
    test::ScriptedPort* line = nullptr;
    std::unique_ptr<PacedPort> port;
};

TEST_F(PacedPortTest, BytesLeaveOneCharacterTimeApart) {
    Send("ZQK\r\n");
    EXPECT_EQ(line->SentText(), "ZQK\r\n");
    ASSERT_EQ(time.sentAt.size(), 5u);
    for (std::size_t i = 1; i < time.sentAt.size(); ++i) {
        EXPECT_EQ(time.sentAt[i] - time.sentAt[i - 1], PacedPort::kByteTime9600) << i;
    }
    // 11 bits at 9600 baud.
    EXPECT_NEAR(std::chrono::duration<double>(PacedPort::kByteTime9600).count(), 11.0 / 9600, 1e-9);
}

// The link hands the port a whole line at once; it still leaves a byte at a time.
TEST_F(PacedPortTest, ALineSentAtOnceStillLeavesAByteACharacterTimeApart) {
    const auto start = time.now;
    const std::string_view text = "ZQK\r\n";
    port->SendBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(line->SentText(), text);
    EXPECT_EQ(time.now - start, 4 * PacedPort::kByteTime9600)
        << "the last left four after the first";
}

TEST_F(PacedPortTest, AfterAPauseTheFirstByteLeavesAtOnce) {
    Send("a");
    time.now += 1s;
    const auto before = time.now;
    Send("b");
    EXPECT_EQ(time.sentAt.back(), before);
}

TEST_F(PacedPortTest, CancelledWaitDropsTheByteAndReceivingIsUntouched) {
    line->Bytes("n\n");
    EXPECT_EQ(test::ReadByte(*port, 200), 'n');
    Send("x");
    time.cancelled = true;
    // y is due one byte time after x and the clock has not moved since, so it needs a sleep, which
    // now reports false.
    Send("y");
    EXPECT_EQ(line->SentText(), "x");
    port->Cancel();
    EXPECT_TRUE(line->cancelled);
}

}  // namespace
}  // namespace zqk
