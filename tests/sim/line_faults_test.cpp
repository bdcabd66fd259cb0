// The faults a host's test asks for: on the line's bytes, and in the instrument's replies.
#include "line_faults.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "fixed_random.hpp"
#include "manual_time.hpp"
#include "scripted_port.hpp"
#include "scripted_simulator.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kIdentity = "ZQK 3907 (ver.10.14)\r\n";

using FaultsTest = test::ScriptedSimulator;

// The cut ends at exactly 1500 ms: at 1499 ms a query is still lost, and 1 ms later the next one
// is answered. What the host sent meanwhile is lost, not held, so the port ends with one identity,
// not three.
TEST_F(FaultsTest, CutLosesBothDirectionsUntilItsTimeIsUp) {
    simulator.Faults().Cut(1500ms);
    Host({"A0 9\n", "n\n"});
    time.Advance(1499ms);
    Host({"n\n"});
    EXPECT_EQ(port->SentText(), "");
    EXPECT_EQ(simulator.Snapshot().A0, "") << "a setting sent while the cable was out";
    EXPECT_EQ(events.Log(), (std::vector<std::string>{"refresh"})) << "nothing came in";
    time.Advance(1ms);
    Host({"n\n"});
    EXPECT_EQ(port->SentText(), kIdentity);
}

TEST_F(FaultsTest, MuteReadsAndLogsButAnswersNothing) {
    simulator.Faults().SetMuted(true);
    Host({"n\n", "A0 1\n"});
    EXPECT_EQ(port->SentText(), "");
    // Muting drops the reply and its "> " event, while the setting still takes effect and is
    // reported.
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"< n", "refresh", "< A0 1", "= A0 1", "refresh"}));
    simulator.Faults().SetMuted(false);
    Host({"n\n"});
    EXPECT_EQ(port->SentText(), kIdentity);
}

TEST_F(FaultsTest, DelayHoldsTheRepliesUntilTheInjectedTimeHasPassed) {
    simulator.Faults().SetExtraDelay(300ms);
    port->Bytes("n\n");
    // The delay waits on the injected time, so the step needs its own thread: on this one it would
    // block before Advance could end it. Time moves only once that wait has begun.
    auto step = std::async(std::launch::async, [&] { simulator.PollStep(); });
    ASSERT_TRUE(time.WaitForWaits(1));
    EXPECT_EQ(port->SentText(), "") << "sent before the delay";
    time.Advance(300ms);
    ASSERT_EQ(step.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(port->SentText(), kIdentity);
}

TEST(FaultyPort, GarbleFlipsOneBitOfTheTextInEachOfTheNextRepliesOnly) {
    test::ManualTime time;
    // Draws: the byte at 1, then bit 0.
    LineFaults faults(time, std::make_unique<test::FixedRandom>(std::vector<std::int32_t>{1, 0}));
    auto scripted = std::make_unique<test::ScriptedPort>();
    // Taken before the move, after which the faulty port owns the scripted one.
    test::ScriptedPort& line = *scripted;
    FaultyPort port(std::move(scripted), faults);
    auto send = [&](std::string_view bytes) {
        line.sent.clear();
        port.SendBytes(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        return line.SentText();
    };
    const std::string frame(reinterpret_cast<const char*>(T_zqk_3907::TestFrame.data()),
                            T_zqk_3907::TestFrame.size());
    faults.Garble(3);
    struct Send {
        std::string bytes;
        std::string onTheLine;
    };
    // Byte 1 of the first text is Q, 0x51, and flipping bit 0 gives 0x50, P. In the same way L,
    // 0x4C, becomes M, 0x4D. These two and the empty line use up the count of three, so the last
    // reply goes out whole.
    const Send sends[] = {
        {"ZQK 3907\r\n", "ZPK 3907\r\n"},
        {frame, frame},      // no reply line: left alone, and not counted
        {"\r\n", "\r\n"},    // no text to garble, but counted
        {"L\r\n", "M\r\n"},  // the third
        {"ZQK\r\n", "ZQK\r\n"},
    };
    for (const Send& s : sends) {
        SCOPED_TRACE(s.bytes);
        EXPECT_EQ(send(s.bytes), s.onTheLine);
    }
}

}  // namespace
}  // namespace zqk
