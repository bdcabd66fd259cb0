/*
 * Checks the pacing of sent bytes without real waiting, since the test owns the clock. SendBytes
 * goes into a PacedPort, which passes bytes on to a LineBelow that stamps them with the time of
 * the shared TestClock. Bytes not yet let out wait until the test moves the clock to the time
 * Waits gives and calls Serve. The stamps can then be compared exactly, with no tolerance.
 */
#include "paced_port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_byte.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;
using Clock = PacedPort::Clock;
constexpr Clock::duration kByte = PacedPort::kByteTime9600;

// Time that moves only when the test moves it.
class TestClock final : public LineClock {
  public:
    Clock::time_point Now() const override { return now; }
    Clock::time_point now{};
};

// The line below the pacing: it notes when each byte came, and holds bytes back while the test
// says so, as a line whose other end holds the sender off.
class LineBelow final : public BasicSerialPort {
  public:
    explicit LineBelow(const TestClock& clock) : clock_(clock) {}

    Chunk Read(int) override { return {Chunk::Status::Bytes, incoming}; }
    void Consume(std::size_t) override {}
    void SendBytes(std::span<const std::uint8_t> bytes) override {
        for (const std::uint8_t byte : bytes) {
            sent.push_back(static_cast<char>(byte));
            sentAt.push_back(clock_.Now());
        }
    }
    PortWaits Waits() override { return {.holding = holding}; }
    void Cancel() override {}
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "below"; }

    std::vector<std::uint8_t> incoming{'n', '\n'};
    std::string sent;
    std::vector<Clock::time_point> sentAt;
    bool holding = false;

  private:
    const TestClock& clock_;
};

class PacedPortTest : public testing::Test {
  protected:
    PacedPortTest() {
        auto below = std::make_unique<LineBelow>(clock);
        // Taken before the move, which leaves below null. The port owns the line, so this pointer
        // is good only while the port lives.
        line = below.get();
        port = std::make_unique<PacedPort>(std::move(below), kByte, clock);
    }
    void Send(std::string_view text) {
        port->SendBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // Serves the port at each time it is due until it holds nothing.
    void RunOut() {
        // Waits is asked anew each round because Serve changes what is held. The clock jumps
        // straight to the due time, so the stamps show the earliest moment the port asked for.
        for (PortWaits waits = port->Waits(); waits.holding; waits = port->Waits()) {
            ASSERT_NE(waits.due, Clock::time_point::max()) << "a byte held with no time";
            ASSERT_GE(waits.due, clock.now);
            clock.now = waits.due;
            port->Serve();
        }
    }

    // Declared before the port so that it outlives it: the line inside the port holds a reference
    // to this clock.
    TestClock clock;
    LineBelow* line = nullptr;
    std::unique_ptr<PacedPort> port;
};

TEST_F(PacedPortTest, ALineSentAtOnceLeavesAByteACharacterTimeApartWithoutWaiting) {
    const auto start = clock.now = Clock::time_point{} + 1h;
    Send("ZQK\r\n");
    EXPECT_EQ(line->sent, "Z") << "the first byte leaves at once, the rest wait";
    EXPECT_EQ(clock.now, start) << "the send waited";
    // Not before its time.
    clock.now = start + kByte - 1ns;
    port->Serve();
    EXPECT_EQ(line->sent, "Z");
    RunOut();
    EXPECT_EQ(line->sent, "ZQK\r\n");
    for (std::size_t i = 0; i < line->sentAt.size(); ++i) {
        // Gaps must not add up to a drift: Z leaves at 0, Q at one kByte and the final LF, i = 4,
        // at exactly four.
        EXPECT_EQ(line->sentAt[i] - start, static_cast<int>(i) * kByte) << i;
    }
    EXPECT_EQ(port->Waits().due, Clock::time_point::max()) << "due with nothing held";
    // 11 bits at 9600 baud.
    EXPECT_NEAR(std::chrono::duration<double>(kByte).count(), 11.0 / 9600, 1e-9);
}

TEST_F(PacedPortTest, ASendWhileBytesWaitGoesAfterThemAndAfterAPauseTheFirstLeavesAtOnce) {
    Send("ab");
    Send("c");
    RunOut();
    EXPECT_EQ(line->sent, "abc");
    EXPECT_EQ(line->sentAt.back() - line->sentAt.front(), 2 * kByte);
    // A second is far longer than the 1.15 ms or so of a character, so c's time has run out and d
    // need not wait.
    clock.now += 1s;
    const auto before = clock.now;
    Send("d");
    EXPECT_EQ(line->sentAt.back(), before);
}

TEST_F(PacedPortTest, WhileTheLineBelowHoldsBytesTheNextWaitsAndItsTimeStartsWhenItIsOut) {
    line->holding = true;
    Send("xy");
    EXPECT_EQ(line->sent, "");
    EXPECT_TRUE(port->Waits().holding);
    EXPECT_EQ(port->Waits().due, Clock::time_point::max())
        << "the time is the line's below, not the pacing's";
    // The time x spends held must not count towards y, which is due one kByte after x gets out,
    // not after the send.
    clock.now += 10s;
    line->holding = false;
    const auto freed = clock.now;
    port->Serve();
    RunOut();
    EXPECT_EQ(line->sent, "xy");
    EXPECT_EQ(line->sentAt.front(), freed);
    EXPECT_EQ(line->sentAt.back(), freed + kByte);
}

TEST_F(PacedPortTest, ReceivingIsUntouched) {
    EXPECT_EQ(test::ReadByte(*port, 200), 'n');
}

}  // namespace
}  // namespace zqk
