// Two UARTs whose settings differ: what the receiver makes of what the sender sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "uart_model.hpp"

namespace zqk {
namespace {

using Bytes = std::vector<std::uint8_t>;

side::LineSettings Line(unsigned baud, const char* frame) {
    return {baud, frame[0] - '0', frame[1], frame[2] - '0', false, false};
}

TEST(UartModel, ReceiverMakesOfTheFramesWhatItsOwnSettingsRead) {
    const struct {
        const char* name;
        side::LineSettings from, to;
        Bytes in, out;
    } cases[] = {
        {"same settings",
         Line(9600, "7E2"),
         Line(9600, "7E2"),
         {'Z', 'n', 0x0D, 0x0A},
         {'Z', 'n', 0x0D, 0x0A}},
        // 'n' has five ones: its even parity bit is 1, and the 8-bit reader takes it as bit 7.
        {"7E2 read as 8N1: the parity bit is bit 7",
         Line(9600, "7E2"),
         Line(9600, "8N1"),
         {'Z', 'n', 0x0D, 0x0A},
         {'Z', 'n' | 0x80, 0x0D | 0x80, 0x0A}},
        {"7O1 read as 8N1", Line(9600, "7O1"), Line(9600, "8N1"), {'Z', 'n'}, {'Z' | 0x80, 'n'}},
        // The 7-bit reader takes bit 7 as parity, unchecked, and the stop bit where it is.
        {"8N1 read as 7E2", Line(9600, "8N1"), Line(9600, "7E2"), {'n', 0xEE}, {'n', 'n'}},
        {"7E2 read as 7O2: parity is not checked",
         Line(9600, "7E2"),
         Line(9600, "7O2"),
         {'Z', 'n'},
         {'Z', 'n'}},
        // The 5-bit reader takes bit 5 for its stop bit, and the next low data bit for a start.
        {"8N1 read as 5N1", Line(9600, "8N1"), Line(9600, "5N1"), {0x3F, 0x1F}, {0x1F, 0x1A, 0x1C}},
        // Its first data sample falls in the second half of the start bit.
        {"a receiver twice as fast", Line(4800, "8N1"), Line(9600, "8N1"), {0xFF}, {0xFE}},
        // It samples every other bit: the first byte's stop bit lands in its bit 3.
        {"a receiver half as fast", Line(9600, "8N1"), Line(4800, "8N1"), {0x00, 0x00}, {0x08}},
        // It finds the 7-bit sender's next start bit where its own stop bit should be, and
        // takes that low line, half a bit on, for a start of its own.
        {"a stop bit found low is a zero byte",
         Line(9600, "7N1"),
         Line(9600, "8N2"),
         {0x7F, 0x00},
         {0x00, 0xC0}},
        {"nothing sent", Line(9600, "7E2"), Line(115200, "8N1"), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReceivedAs(c.from, c.to, c.in), c.out);
    }
}

TEST(UartModel, AFasterOrSlowerReceiverReadsGarbageTheSameEachTime) {
    const Bytes reply = {'Z', 'Q', 'K', ' ', '3', '9', '0', '7', 0x0D, 0x0A};
    for (unsigned baud : {115200u, 4800u, 1200u}) {
        SCOPED_TRACE(baud);
        const Bytes got = ReceivedAs(kInstrumentLine, Line(baud, "8N1"), reply);
        EXPECT_NE(got, reply);
        EXPECT_EQ(ReceivedAs(kInstrumentLine, Line(baud, "8N1"), reply), got);
    }
}

TEST(UartModel, AReceiverHoldsTheNewestBytesAndCountsThoseDropped) {
    // At 300 baud each of the sender's bits lasts 32 of the receiver's: a zero bit is three
    // framing errors, and more.
    const Bytes sent = {'x', 0x00, 'Z', 0x80, 0xFF, 'n'};
    for (unsigned baud : {300u, 110u, 9600u}) {
        SCOPED_TRACE(baud);
        const Bytes all = ReceivedAs(Line(baud, "8N1"), kInstrumentLine, sent);
        for (std::size_t holds : {std::size_t{1}, std::size_t{7}, all.size(), all.size() + 1}) {
            std::uint64_t dropped = 0;
            const Bytes kept = ReceivedAs(Line(baud, "8N1"), kInstrumentLine, sent, holds, dropped);
            const std::size_t first = all.size() - std::min(holds, all.size());
            EXPECT_EQ(kept, Bytes(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()));
            EXPECT_EQ(dropped, first);
        }
    }
    // At 1 baud, 4 KB would be 37 million bytes.
    std::uint64_t dropped = 0;
    const Bytes flood(4096, 0x00);
    const Bytes kept = ReceivedAs(Line(1, "8N1"), kInstrumentLine, flood, kReceiverHolds, dropped);
    EXPECT_EQ(kept.size(), kReceiverHolds);
    EXPECT_GT(dropped, 30'000'000u);
}

TEST(UartModel, MismatchIsWordedWithBothLinesAndTheHandshakesTheHostHas) {
    const struct {
        side::LineSettings host;
        std::string said;
    } cases[] = {
        {Line(115200, "8N1"), "115200 baud 8N1 without RTS/CTS"},
        {{9600, 7, 'E', 2, false, true}, "9600 baud 7E2 with XON/XOFF, without RTS/CTS"},
        {{9600, 8, 'N', 1, true, true}, "9600 baud 8N1 with RTS/CTS and XON/XOFF"},
        {{19200, 7, 'E', 2, true, false}, "19200 baud 7E2 with RTS/CTS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MismatchMessage(c.host),
                  "the host's line is " + c.said + "; the instrument's is 9600 7E2 RTS/CTS");
    }
    EXPECT_TRUE(SameFraming(kInstrumentLine, {9600, 7, 'E', 2, false, true}));
    EXPECT_FALSE(SameFraming(kInstrumentLine, Line(9600, "7E1")));
}

}  // namespace
}  // namespace zqk
