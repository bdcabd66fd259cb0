// The instrument's side of the line, fed bytes and the time alone: no thread, no sleep, no port.
#include "instrument_side.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixed_random.hpp"
#include "manual_time.hpp"
#include "recorded_events.hpp"
#include "scripted_port.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;
using Clock = InstrumentSide::Clock;
using Act = InstrumentSide::Act;

Clock::time_point At(int ms) {
    return Clock::time_point{} + std::chrono::milliseconds(ms);
}
int Ms(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - At(0)).count());
}
constexpr int kNever = -1;
int MsOrNever(Clock::time_point t) {
    return t == Clock::time_point::max() ? kNever : Ms(t);
}

struct Arrival {
    int ms;
    std::string bytes;
};

// The side on a line, with a driver as small as a test can make it: the host's bytes are held
// as a port holds them, what the side says to send is put on the wire, the port's other acts are
// noted, and the time moves on to the next wait's end or the next arrival.
class SideOnALine {
  public:
    explicit SideOnALine(InstrumentSide::Options options = {})
        : side_(slots_, faults, random_, options) {
        std::lock_guard lock(mu_);
        side_.Attach(&link_, At(0));
    }

    // Runs at now with what the port holds (when the side takes input), and carries out what it
    // says until it waits.
    LineWork::Wait Settle(bool ranOut = false) {
        // What comes while the cable is out or the instrument off never reaches it.
        if (faults.CutNow()) held_.clear();
        bool looked = side_.WantsInput();
        for (;;) {
            InstrumentSide::Input in;
            in.looked = looked;
            if (looked) {
                in.chunk = held_.empty()
                               ? Chunk{gone ? Chunk::Status::Gone : Chunk::Status::TimedOut, {}}
                               : Chunk{Chunk::Status::Bytes, Bytes()};
                in.waitRanOut = ranOut;
                in.session = session;
                if (gone) in.failure = LinkError{LinkError::Kind::Lost, "/dev/ttyUSB0", 5, {}};
            }
            ranOut = false;
            std::unique_lock lock(mu_);
            const InstrumentSide::Output out = side_.Run(time.Now(), in);
            held_.erase(0, out.consumed);
            switch (out.act) {
                case Act::Wait:
                    waits.push_back(out.wait);
                    slots_.Publish(lock);
                    if (out.look && !held_.empty()) {
                        looked = true;
                        continue;
                    }
                    return out.wait;
                case Act::LinesOff:
                    acts.push_back("lines off");
                    break;
                case Act::PowerOn:
                    acts.push_back("power on");
                    held_.clear();
                    faults.SetSwitchedOff(false);
                    break;
                case Act::Send:
                    for (const std::string& reply : side_.ToSend()) wire += reply + "\r\n";
                    break;
                case Act::Frames:
                    for (int n = 0; n < out.frames; ++n) wire += "<frame>";
                    break;
            }
            slots_.Publish(lock);
            looked = false;
        }
    }

    // From now until endMs, the host's bytes arriving as given.
    void Drive(std::deque<Arrival> arrivals, int endMs) {
        LineWork::Wait wait = Settle();
        for (;;) {
            const auto next = arrivals.empty() ? Clock::time_point::max() : At(arrivals.front().ms);
            auto until = wait.input ? std::min(wait.until, next) : wait.until;
            // Bytes held, or a line that is gone, answer a wait for bytes at once.
            if (wait.input && (gone || !held_.empty())) until = time.Now();
            if (until == Clock::time_point::max() && next == Clock::time_point::max()) return;
            // Bytes that come while the side waits for time only stay with the port meanwhile.
            const auto to = until == Clock::time_point::max() ? next : until;
            if (Ms(to) > endMs) return;
            time.Advance(to - time.Now());
            while (!arrivals.empty() && At(arrivals.front().ms) <= to) {
                held_ += arrivals.front().bytes;
                arrivals.pop_front();
            }
            // A wait for bytes that ran its time with none, as a port's timed read says.
            wait = Settle(wait.input && held_.empty() && to == wait.until);
        }
    }
    void Advance(int toMs) { time.Advance(At(toMs) - time.Now()); }

    // Changes from outside, under the owner's lock as the simulator makes them.
    template <class Change>
    auto Outside(Change change) {
        std::unique_lock lock(mu_);
        auto result = change(side_);
        slots_.Publish(lock);
        return result;
    }

    std::vector<std::string> Log() const { return events.Log(); }
    // Only the lines read and sent, and what the line itself said.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const std::string& e : events.Log()) {
            if (e.starts_with("< ") || e.starts_with("> ") || e.starts_with("dropped") ||
                e.starts_with("lost"))
                lines.push_back(e);
        }
        return lines;
    }

    test::ManualTime time;
    test::RecordedEvents events;
    LineFaults faults{time, std::make_unique<test::FixedRandom>()};
    std::string wire;
    std::vector<std::string> acts;
    std::vector<LineWork::Wait> waits;
    bool gone = false;
    std::uint64_t session = 0;

  private:
    std::span<const std::uint8_t> Bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(held_.data()), held_.size()};
    }

    EventSlots slots_{events, time};
    test::FixedRandom random_;
    std::mutex mu_;
    InstrumentSide side_;
    // Its port is never used: the side reads the link's rule and buffer alone.
    T_zqk_3907 link_{std::make_unique<test::ScriptedPort>(), "COM1"};
    std::string held_;
};

const std::string kIdentityLine = "> ZQK 3907 (ver.10.14)";

TEST(InstrumentSideRead, TheRuleOfALineReadOnBytesAndTimeAlone) {
    const std::string zeros(4, '\0');
    const struct {
        const char* name;
        std::deque<Arrival> arrivals;
        std::vector<std::string> lines;
    } cases[] = {
        {"a line is read and answered", {{0, "n\n"}}, {"< n", kIdentityLine}},
        {"bytes after the LF begin the next line",
         {{0, "L\nn\n"}},
         {"< L", "> 0", "< n", kIdentityLine}},
        {"a line that starts after three misses is still read whole",
         {{650, "n\n"}},
         {"< n", kIdentityLine}},
        {"misses count from the read's start, and a byte never resets them",
         {{0, "A0"}, {450, " 5"}, {900, "\n"}},
         {}},
        {"the LF in the read's last byte wait still ends its line",
         {{0, "n"}, {799, "\n"}},
         {"< n", kIdentityLine}},
        {"a pause of three byte waits in a line still leaves it whole",
         {{0, "n"}, {250, " "}, {500, "1"}, {750, "\n"}},
         {"< n 1", kIdentityLine}},
        {"a partial line is dropped on the fourth miss and its rest begins the next",
         {{0, "A0 5"}, {900, "\n"}, {1000, "n\n"}},
         {"< n", kIdentityLine}},
        {"a line after a read's time is up is read by the next step",
         {{850, "n\n"}},
         {"< n", kIdentityLine}},
        {"a zero byte is a miss, never stored",
         {{0, "n" + zeros.substr(1) + "\n"}},
         {"< n", kIdentityLine}},
        {"four zero bytes end the read and drop its line", {{0, "n" + zeros + "\n"}}, {}},
        {"a line too long for the buffer is dropped whole, the next read",
         {{0, std::string(70000, 'a') + "\nL\n"}},
         {"dropped a line longer than 65534 bytes came and was dropped", "< L", "> 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SideOnALine line;
        line.Drive(c.arrivals, 5000);
        EXPECT_EQ(line.Lines(), c.lines);
        std::string wire;
        for (const std::string& l : c.lines) {
            if (l.starts_with("> ")) wire += l.substr(2) + "\r\n";
        }
        EXPECT_EQ(line.wire, wire);
    }
}

TEST(InstrumentSideRead, ANewHostDropsWhatTheLastOneLeftUnfinished) {
    SideOnALine line;
    line.Drive({{0, "A0 5"}}, 100);
    line.session = 1;
    line.Drive({{150, "n\n"}}, 2000);
    EXPECT_EQ(line.Lines(), (std::vector<std::string>{"< n", kIdentityLine}));
}

TEST(InstrumentSideTimer, StepsEvery35msFromTheStartOfTheLastOrAtOnceWhenItOutlastedThat) {
    SideOnALine line;
    // During a run every step counts, so none is left out.
    line.Outside([](InstrumentSide& side) {
        side.SetClockOn(true, At(0));
        return side.SetField(*FindField("Running"), "true", At(0));
    });
    line.Drive({{0, "n\n"}, {40, "L\n"}}, 900);
    std::vector<std::pair<int, bool>> waits;
    for (const LineWork::Wait& w : line.waits) waits.emplace_back(MsOrNever(w.until), w.input);
    // The first step reads "n"; the second, 35 ms after the first began, reads "L" as it comes;
    // the third finds the host silent for its four byte waits, and the fourth follows at once.
    const std::vector<std::pair<int, bool>> expected = {{800, true}, {35, false}, {835, true},
                                                        {70, false}, {870, true}, {1000, true}};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(line.Lines(), (std::vector<std::string>{"< n", kIdentityLine, "< L", "> 0"}));
}

TEST(InstrumentSideTimer, ASilentLineAsksForNoWakeAndTheHostLandsWhereTheStepsWouldHaveBeen) {
    const struct {
        const char* name;
        int pollMs;
        int arriveMs;
        std::vector<std::string> lines;
        int wakeMs;  // the wait the bytes' coming ends in
        bool input;
    } cases[] = {
        {"early in a step that went on meanwhile: read at once",
         0,
         4150,
         {"< n", kIdentityLine},
         4950,
         true},
        {"in the last byte wait of a step: that step's time is up first", 0, 4650, {}, 4850, true},
        {"in a pause between steps: read by the next",
         1000,
         1900,
         {"< n", kIdentityLine},
         2000,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SideOnALine line({.pollInterval = std::chrono::milliseconds(c.pollMs)});
        line.Drive({}, 800);
        ASSERT_EQ(line.waits.back().until, Clock::time_point::max());
        ASSERT_TRUE(line.waits.back().input);
        // The host's "n", a pause of more than a byte wait, and its LF.
        line.Drive({{c.arriveMs, "n"}, {c.arriveMs + 250, "\n"}}, c.arriveMs);
        EXPECT_EQ(MsOrNever(line.waits.back().until), c.wakeMs);
        EXPECT_EQ(line.waits.back().input, c.input);
        line.Drive({{c.arriveMs + 250, "\n"}}, c.arriveMs + 5000);
        EXPECT_EQ(line.Lines(), c.lines);
    }
}

TEST(InstrumentSideClock, TicksFallDueDuringALineReadWithoutCostingItAByteWait) {
    SideOnALine line;
    line.Outside([&](InstrumentSide& side) {
        side.SetClockOn(true, At(0));  // beats at 1 s, 2 s...
        return side.SetField(*FindField("Total"), "10", At(0));
    });
    line.Drive({}, 0);
    line.Advance(900);
    line.Outside(
        [](InstrumentSide& side) { return side.SetField(*FindField("Running"), "true", At(900)); });
    // The run's start asks for a wake; the read that follows ends its waits at the tick.
    EXPECT_TRUE(line.Outside([](InstrumentSide& side) { return side.TakeWake(); }));
    // From 900 ms the read's four byte waits end at 1.7 s: the wait cut at the tick is none of
    // them.
    line.Drive({{1650, "L\n"}}, 2000);
    const auto tick = std::find_if(line.waits.begin(), line.waits.end(),
                                   [](const LineWork::Wait& w) { return Ms(w.until) == 1000; });
    ASSERT_NE(tick, line.waits.end()) << "the read's wait did not end for the tick";
    ASSERT_NE(tick + 1, line.waits.end());
    EXPECT_EQ(Ms(tick[1].until), 1700) << "the wait cut for the tick cost the read a byte wait";
    EXPECT_EQ(line.Lines(), (std::vector<std::string>{"< L", "> 1"}));
    const auto log = line.Log();
    EXPECT_LT(std::find(log.begin(), log.end(), "tick 1"),
              std::find(log.begin(), log.end(), "< L"));
}

TEST(InstrumentSideClock, TheClockAloneWakesOnlyForARunsTicks) {
    test::ManualTime time;
    test::RecordedEvents events;
    EventSlots slots(events, time);
    LineFaults faults(time, std::make_unique<test::FixedRandom>());
    test::FixedRandom random;
    InstrumentSide side(slots, faults, random, {});
    side.SetClockOn(true, At(0));
    EXPECT_EQ(side.RunClock(At(500)).until, Clock::time_point::max()) << "no run, no tick";
    ASSERT_TRUE(side.SetField(*FindField("Running"), "true", At(2500)));
    const LineWork::Wait wait = side.RunClock(At(2500));
    EXPECT_EQ(Ms(wait.until), 3000) << "the run's first second ends on the clock's beat";
    EXPECT_FALSE(wait.input);
    EXPECT_EQ(Ms(side.RunClock(At(3000)).until), 4000);
    EXPECT_EQ(side.Instrument().Elapsed, 1);
}

TEST(InstrumentSideReplies, TheReplyDelayHoldsTheRepliesButNotTheNewsOfTheLine) {
    SideOnALine line({.replyDelay = 300ms});
    line.Drive({{0, "n\n"}}, 299);
    EXPECT_EQ(line.Lines(), std::vector<std::string>{"< n"});
    EXPECT_EQ(line.wire, "");
    EXPECT_EQ(Ms(line.waits.back().until), 300);
    EXPECT_FALSE(line.waits.back().input) << "bytes that come meanwhile wait for the next step";
    line.Drive({}, 300);
    EXPECT_EQ(line.wire, "ZQK 3907 (ver.10.14)\r\n");
    EXPECT_EQ(line.Lines(), (std::vector<std::string>{"< n", kIdentityLine}));
}

TEST(InstrumentSideReplies, MutedReadsAndLogsButSendsNothing) {
    SideOnALine line;
    line.faults.SetMuted(true);
    line.Drive({{0, "n\n"}}, 100);
    EXPECT_EQ(line.Lines(), std::vector<std::string>{"< n"});
    EXPECT_EQ(line.wire, "");
}

TEST(InstrumentSidePower, OffAtTheNextStepThenOnAfterItsPauseWithNothingReadMeanwhile) {
    SideOnALine line;
    line.Drive({}, 0);
    EXPECT_TRUE(line.Outside([](InstrumentSide& side) {
        side.SetPower(false, At(0));
        return side.TakeWake();
    }));
    // The read under way ends first; its step's time is up at 800 ms.
    line.Drive({}, 799);
    EXPECT_TRUE(line.acts.empty());
    line.Drive({}, 810);
    EXPECT_EQ(line.acts, std::vector<std::string>{"lines off"});
    EXPECT_FALSE(line.Outside([](InstrumentSide& side) { return side.QueueTestFrame(); }))
        << "no test frame while off";
    line.Advance(850);
    EXPECT_TRUE(line.Outside([](InstrumentSide& side) {
        side.SetPower(true, At(850));
        return side.TakeWake();
    }));
    // Sent while off, and while it comes back on: never read.
    line.Drive({{860, "n\n"}, {1650, "A0 1\n"}}, 1699);
    EXPECT_EQ(line.acts, std::vector<std::string>{"lines off"}) << "on before its pause ended";
    EXPECT_EQ(Ms(line.waits.back().until), 1700) << "the pause begins with the next step";
    EXPECT_FALSE(line.waits.back().input);
    line.Drive({{1800, "L\n"}}, 3000);
    EXPECT_EQ(line.acts, (std::vector<std::string>{"lines off", "power on"}));
    EXPECT_EQ(line.Lines(), (std::vector<std::string>{"< L", "> 0"}));
}

TEST(InstrumentSideFrames, TestFramesLeaveAfterTheStepInWhichTheyWereAsked) {
    SideOnALine line;
    line.Drive({}, 0);
    EXPECT_TRUE(line.Outside([](InstrumentSide& side) { return side.QueueTestFrame(); }));
    EXPECT_TRUE(line.Outside([](InstrumentSide& side) { return side.QueueTestFrame(); }));
    EXPECT_TRUE(line.Outside([](InstrumentSide& side) { return side.TakeWake(); }));
    line.Drive({{10, "n\n"}}, 100);
    EXPECT_EQ(line.wire, "ZQK 3907 (ver.10.14)\r\n<frame><frame>");
}

TEST(InstrumentSideLostLine, SaidOnceAndRetriedEvery200ms) {
    SideOnALine line;
    line.gone = true;
    line.Drive({}, 1000);
    const auto lines = line.Lines();
    ASSERT_EQ(lines.size(), 1u) << "said once";
    EXPECT_TRUE(lines[0].starts_with("lost ")) << lines[0];
    EXPECT_NE(lines[0].find("/dev/ttyUSB0"), std::string::npos) << lines[0];
    std::vector<int> retries;
    for (const LineWork::Wait& w : line.waits) {
        if (!w.input) retries.push_back(MsOrNever(w.until));
    }
    EXPECT_EQ(retries, (std::vector<int>{200, 400, 600, 800, 1000, 1200}));
    line.gone = false;
    line.Drive({{1250, "n\n"}}, 2000);
    EXPECT_EQ(line.Lines().back(), kIdentityLine);
}

}  // namespace
}  // namespace zqk
