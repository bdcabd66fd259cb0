// The shared host end reads in chunks: whatever way the reads are mixed, no byte that came may
// be lost or repeated.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "pty_pair.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;

struct Step {
    enum Kind { Line, Bytes, Available } kind;
    std::size_t n;  // for Bytes
    std::string want;
};

struct ReadCase {
    const char* name;
    std::string sent;  // by the device, all before the first read
    std::vector<Step> reads;
};

TEST(HostEnd, KeepsWhatCameAfterALineForTheNextRead) {
    const ReadCase cases[] = {
        {"two lines in one write",
         "n\r\nL\r\n",
         {{Step::Line, 0, "n\r\n"}, {Step::Line, 0, "L\r\n"}, {Step::Available, 0, ""}}},
        {"bytes after a line", "0\r\nZQK 3", {{Step::Line, 0, "0\r\n"}, {Step::Bytes, 3, "ZQK"}}},
        {"the rest after a line",
         "0\r\n12",
         {{Step::Line, 0, "0\r\n"}, {Step::Available, 0, "12"}, {Step::Available, 0, ""}}},
        {"bytes then a line",
         "ZQK 3907\r\n",
         {{Step::Bytes, 4, "ZQK "}, {Step::Line, 0, "3907\r\n"}}},
        {"a line without its LF", "ZQ", {{Step::Line, 0, "ZQ"}, {Step::Available, 0, ""}}},
        {"fewer bytes than asked", "ab", {{Step::Bytes, 5, "ab"}, {Step::Line, 0, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PtyPair pair;
        termios tio{};
        ASSERT_EQ(tcgetattr(pair.Slave(), &tio), 0);
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(pair.Slave(), TCSANOW, &tio), 0);
        ASSERT_EQ(::write(pair.Slave(), c.sent.data(), c.sent.size()),
                  static_cast<ssize_t>(c.sent.size()));
        ASSERT_TRUE(test::WaitForInput(pair.Master(), static_cast<int>(c.sent.size())));
        // Short waits: every byte is there already, they only end the reads that ask for more.
        for (const Step& step : c.reads) {
            switch (step.kind) {
                case Step::Line:
                    EXPECT_EQ(pair.Host().ReadLine(50ms), step.want);
                    break;
                case Step::Bytes:
                    EXPECT_EQ(pair.Host().Read(step.n, 50ms), step.want);
                    break;
                case Step::Available:
                    EXPECT_EQ(pair.Host().ReadAvailable(), step.want);
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace zqk
