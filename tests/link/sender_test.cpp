#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scripted_link.hpp"

namespace zqk {
namespace {

using test::ScriptedLink;
using Bytes = std::vector<std::uint8_t>;

// A line goes to the port in one send, so that the port can hand it to the system at once.
TEST(SendLine, PutsTheTextAndCrLfInOneSend) {
    const struct {
        std::string text;
        Bytes wire;
    } cases[] = {
        {"DEBUGMODE", {0x44, 0x45, 0x42, 0x55, 0x47, 0x4D, 0x4F, 0x44, 0x45, 0x0D, 0x0A}},
        {"", {0x0D, 0x0A}},
        {"0.123E+4", {'0', '.', '1', '2', '3', 'E', '+', '4', 0x0D, 0x0A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptedLink s;
        s.link.SendLine(c.text);
        EXPECT_EQ(s.port.sent, c.wire);
        EXPECT_EQ(s.port.sendCalls, 1);
    }
}

TEST(SendTestFrame, PutsTheElevenFrameBytesWithNoLineEnding) {
    ScriptedLink s;
    s.link.SendTestFrame();
    EXPECT_EQ(s.port.sent,
              (Bytes{0x01, 0x25, 0x20, 0x5A, 0x31, 0x05, 0x30, 0x30, 0x3D, 0x35, 0x03}));
    EXPECT_EQ(s.port.sendCalls, 1);
}

// Buf takes a text of up to 65,533 bytes with its CR LF; a longer one still goes out whole,
// ended by a single CR LF.
TEST(SendLine, TextLongerThanBufIsSentWholeWithOneCrLf) {
    for (std::size_t length : {65533u, 65534u, 65535u, 65536u, 131070u, 200000u}) {
        SCOPED_TRACE("text of " + std::to_string(length));
        const std::string text = test::Letters(length);
        ScriptedLink s;
        s.link.SendLine(text);
        EXPECT_TRUE(test::SameBytes(s.port.SentText(), text + "\r\n"));
    }
}

}  // namespace
}  // namespace zqk
