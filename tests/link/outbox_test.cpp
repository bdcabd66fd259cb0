#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outbox.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadlock = 30s;
const Outbox::Clock::time_point t0{};

std::span<const std::uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A line that takes, at each write, as many bytes as the next of its turns says (0: none now,
// -1: the write fails); with no turns left it takes none.
struct Line {
    std::deque<ssize_t> turns;
    std::string taken;
    std::vector<std::size_t> ended;

    Outbox::Flushed Flush(Outbox& out, Outbox::Clock::time_point now) {
        return out.Flush(
            now, kDeadlock,
            [this](std::span<const std::uint8_t> bytes) -> ssize_t {
                if (turns.empty()) return 0;
                const ssize_t n = std::min(turns.front(), static_cast<ssize_t>(bytes.size()));
                turns.pop_front();
                if (n > 0)
                    taken.append(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<std::size_t>(n));
                return n;
            },
            [this](std::size_t dropped) { ended.push_back(dropped); });
    }
};

TEST(OutboxTest, WritesTheSendsInOrderAsTheLineTakesThem) {
    Outbox out;
    out.Add(Bytes("ab"));
    out.Add(Bytes(""));
    out.Add(Bytes("cde"));
    Line line;
    line.turns = {1, 0};
    EXPECT_FALSE(line.Flush(out, t0).resumed);
    EXPECT_EQ(line.taken, "a");
    EXPECT_FALSE(out.Empty());
    EXPECT_EQ(out.Deadline(), t0 + kDeadlock);
    // Taken again before the deadlock time: nothing is lost, and the other end reads again.
    line.turns = {2, 10};
    EXPECT_TRUE(line.Flush(out, t0 + 1s).resumed);
    EXPECT_EQ(line.taken, "abcde");
    EXPECT_TRUE(out.Empty());
    EXPECT_EQ(out.Deadline(), Outbox::Clock::time_point::max());
    EXPECT_TRUE(line.ended.empty());
}

TEST(OutboxTest, DropsEachByteHeldOffPastTheDeadlockTimeAndSaysOfWhichSend) {
    Outbox out;
    out.Add(Bytes("ab"));
    out.Add(Bytes("cd"));
    Line line;
    line.Flush(out, t0);
    // Past the time, "a" is lost; "b" has a time of its own from now.
    line.Flush(out, t0 + kDeadlock);
    EXPECT_EQ(out.Deadline(), t0 + 2 * kDeadlock);
    EXPECT_TRUE(line.ended.empty());
    // "b" taken: the first send ends with one byte dropped, told once.
    line.turns = {1};
    line.Flush(out, t0 + kDeadlock + 1s);
    EXPECT_EQ(line.taken, "b");
    EXPECT_EQ(line.ended, std::vector<std::size_t>{1});
    // "c" lost in its turn, then the rest dropped with what is held: only the second send,
    // whose bytes were dropped, is told of now.
    line.Flush(out, t0 + 3 * kDeadlock);
    out.Clear([&line](std::size_t dropped) { line.ended.push_back(dropped); });
    EXPECT_EQ(line.ended, (std::vector<std::size_t>{1, 1}));
    EXPECT_TRUE(out.Empty());
}

TEST(OutboxTest, AFailedWriteDropsWhatIsHeldAndTheNextSendsStartAfresh) {
    Outbox out;
    out.Add(Bytes("abc"));
    Line line;
    line.turns = {1, -1};
    EXPECT_TRUE(line.Flush(out, t0).failed);
    EXPECT_TRUE(out.Empty());
    out.Add(Bytes("xy"));
    line.turns = {};
    line.Flush(out, t0 + 1s);
    line.Flush(out, t0 + 1s + kDeadlock);
    line.turns = {5};
    line.Flush(out, t0 + 2s + kDeadlock);
    EXPECT_EQ(line.taken, "ay");
    EXPECT_EQ(line.ended, std::vector<std::size_t>{1});
}

}  // namespace
}  // namespace zqk
