#include "simulator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fixed_random.hpp"
#include "line_stack.hpp"
#include "manual_time.hpp"
#include "recorded_events.hpp"
#include "scripted_port.hpp"
#include "scripted_simulator.hpp"

namespace zqk {
namespace {

using test::RecordedEvents;

// A lost line that the test can bring back.
class LosablePort final : public BasicSerialPort {
  public:
    // Read and Failure both follow the one flag, so the line is never gone without a failure to
    // report, nor failed while it still reads.
    Chunk Read(int) override { return {lost ? Chunk::Status::Gone : Chunk::Status::TimedOut, {}}; }
    void Consume(std::size_t) override {}
    void SendBytes(std::span<const std::uint8_t>) override {}
    void Cancel() override {}
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override {
        if (!lost) return std::nullopt;
        return LinkError{LinkError::Kind::Lost, "/dev/ttyUSB0", EIO, {}};
    }
    std::string Device() const override { return "/dev/ttyUSB0"; }
    bool lost = true;
};

// A host that sends queries and never reads: every reply blocks until the port is cancelled,
// and says so before it waits, as the real ports do.
class BlockedLine final : public BasicSerialPort {
  public:
    Chunk Read(int) override {
        std::lock_guard lock(mu_);
        if (cancelled_) return {Chunk::Status::Gone, {}};
        return {Chunk::Status::Bytes, std::span(kQuery).subspan(received_ % 2)};
    }
    // A query is always there to read at once.
    bool HasBufferedBytes() const override {
        std::lock_guard lock(mu_);
        return !cancelled_;
    }
    void Consume(std::size_t n) override {
        std::lock_guard lock(mu_);
        received_ += n;
    }
    void SendBytes(std::span<const std::uint8_t>) override {
        Stalled();
        std::unique_lock lock(mu_);
        sending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return cancelled_; });
    }
    void Cancel() override {
        std::lock_guard lock(mu_);
        cancelled_ = true;
        changed_.notify_all();
    }
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "blocked"; }

    // The sender sets sending_ and keeps mu_ until its wait releases it, so once this returns true
    // the reply really is blocked, not just about to be.
    bool WaitUntilBlocked() {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sending_; });
    }

  private:
    static constexpr std::uint8_t kQuery[] = {'n', '\n'};
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::size_t received_ = 0;
    bool sending_ = false;
    bool cancelled_ = false;
};

using PollStepTest = test::ScriptedSimulator;

TEST_F(PollStepTest, LogsTheLineChangesTheStateRepliesThenRefreshes) {
    Host({"j1 1500\n", "n\n"});
    // The second step changed nothing: the state already told is not told again.
    EXPECT_EQ(events.Log(), (std::vector<std::string>{"< j1 1500", "= HV1 1500", "refresh", "< n",
                                                      "> ZQK 3907 (ver.10.14)"}));
    EXPECT_EQ(port->SentText(), "ZQK 3907 (ver.10.14)\r\n");
    EXPECT_EQ(simulator.Snapshot().HV1, "1500");
}

// The bare word is answered but leaves no "< " line, while the same word with an argument is
// logged. The refresh belongs to the first step's telling of the state.
TEST_F(PollStepTest, KeepsTheBareDebugAccessWordOutOfTheLog) {
    Host({"vutra\n", "vutra 1\n"});
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"> DEBUGMODE", "refresh", "< vutra 1", "> DEBUGMODE"}));
    EXPECT_EQ(port->SentText(), "DEBUGMODE\r\nDEBUGMODE\r\n");
}

// Eight lines make five changes, because the second A0 5, M5 and G each find their value already
// set. M5 is reported as Mode 6, one above the number sent.
TEST_F(PollStepTest, ReportsAFieldOnlyWhenItsValueChanges) {
    Host({"A0 5\n", "A0 5\n", "M5\n", "M5\n", "T 60\n", "G\n", "G\n", "S\n"});
    std::vector<std::string> changes;
    for (const auto& e : events.Log()) {
        if (e.starts_with("=")) changes.push_back(e);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"= A0 5", "= Mode 6", "= Total 60",
                                                 "= Running true", "= Running false"}));
}

// The second T line ends in the letter O, not a zero. The failed step leaves the total at 60, and
// the next line is served as usual.
TEST_F(PollStepTest, BadTotalEndsTheStepWithTheErrorAndNoRefresh) {
    Host({"T 60\n", "T 6O\n", "L\n"});
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"< T 60", "= Total 60", "refresh", "< T 6O",
                                        "! '6O' is not a valid integer value.", "< L", "> 0"}));
    EXPECT_EQ(simulator.Snapshot().Total, 60);
}

// Words match exactly: N is not n, and the carriage return left on "n\r" makes it another word, so
// neither gets a reply.
TEST_F(PollStepTest, RefreshesOnceAStateAndUnknownWordsAreOnlyLogged) {
    simulator.PollStep();
    Host({"N\n", "n\r\n"});
    simulator.PollStep();
    EXPECT_EQ(events.Log(), (std::vector<std::string>{"refresh", "< N", "< n\r"}));
    EXPECT_EQ(port->SentText(), "");
    // A change from outside the line is a new state to tell, once.
    ASSERT_TRUE(simulator.SetField(*FindField("A0"), "7"));
    simulator.PollStep();
    const std::vector<std::string> log = events.Log();
    // Skips the three entries already checked above.
    EXPECT_EQ(std::vector(log.begin() + 3, log.end()),
              (std::vector<std::string>{"= A0 7", "refresh"}));
}

TEST_F(PollStepTest, ALineTooLongIsDroppedAndSaidOnceEvenWhenItsTailComesLater) {
    const std::string dropped = "dropped a line longer than 65534 bytes came and was dropped";
    const std::string overlong(70000, 'a');
    Host({overlong + "\n", "L\n"});
    EXPECT_EQ(events.Log(), (std::vector<std::string>{dropped, "refresh", "< L", "> 0"}));
    // Four time-outs end the step in the middle of the long line, so its tail arrives in the next
    // one. The tail must still count as part of the dropped line, and not be logged as a line of
    // its own.
    port->Bytes(overlong).Timeouts(4).Bytes("tail\n");
    simulator.PollStep();
    simulator.PollStep();
    Host({"L\n"});
    const std::vector<std::string> log = events.Log();
    // The first four entries come from the first half of the test. No refresh follows, as nothing
    // in the state has changed.
    EXPECT_EQ(std::vector(log.begin() + 4, log.end()),
              (std::vector<std::string>{dropped, "< L", "> 0"}));
}

// With a total of 2, the second tick ends the run and reports that before its own "tick 2". The
// third finds no run and returns false. L then answers 2, so the elapsed count outlives the run.
TEST_F(PollStepTest, TicksAdvanceTheRunAndReportItsEnd) {
    Host({"T 2\n", "G\n"});
    events.Clear();
    EXPECT_TRUE(simulator.ClockTick());
    EXPECT_TRUE(simulator.ClockTick());
    EXPECT_FALSE(simulator.ClockTick());
    EXPECT_EQ(events.Log(), (std::vector<std::string>{"tick 1", "= Running false", "tick 2"}));
    Host({"L\n"});
    EXPECT_EQ(port->SentText(), "2\r\n");
}

TEST(PollStepLostLine, SaysOnceThatTheLineWentAwayAndAgainAfterItCameBack) {
    RecordedEvents events;
    Simulator simulator(events, std::make_unique<test::FixedRandom>(), Simulator::Options{});
    auto losable = std::make_unique<LosablePort>();
    LosablePort* port = losable.get();
    simulator.Attach(StackLine(std::move(losable), "/dev/ttyUSB0", {}, simulator.Faults()));
    simulator.PollStep();
    simulator.PollStep();
    port->lost = false;
    simulator.PollStep();
    port->lost = true;
    simulator.PollStep();
    int said = 0;
    for (const auto& e : events.Log()) {
        if (e.starts_with("lost ")) {
            ++said;
            EXPECT_NE(e.find("/dev/ttyUSB0"), std::string::npos) << e;
        }
    }
    EXPECT_EQ(said, 2);
}

// A line whose port learns of the host as it reads and tells the simulator there and then, as
// the pseudo-terminal's port does: a host's coming before its first byte, its going after its
// last.
class HostNewsLine final : public BasicSerialPort {
  public:
    struct Item {
        std::optional<HostNews> news;
        std::uint8_t byte = 0;
    };
    explicit HostNewsLine(std::function<void(const HostNews&)> tell) : tell_(std::move(tell)) {}

    // A byte at a time, its news told as the read reaches it.
    Chunk Read(int) override {
        while (!script.empty()) {
            const Item item = script.front();
            if (!item.news) {
                // The span handed out must outlive this call, so the byte goes into a member; item
                // is a local copy.
                byte_ = item.byte;
                return {Chunk::Status::Bytes, std::span(&byte_, 1)};
            }
            // Removed before it is told, so a later read cannot tell the same news again. A byte,
            // by contrast, stays at the front until Consume takes it.
            script.pop_front();
            tell_(*item.news);
        }
        return {};
    }
    void Consume(std::size_t n) override {
        // Read offers one byte at a time, so one item goes at most; taking nothing must leave the
        // script alone.
        if (n > 0) script.pop_front();
    }
    void SendBytes(std::span<const std::uint8_t>) override {}
    void Cancel() override {}
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "news"; }

    std::deque<Item> script;

  private:
    std::function<void(const HostNews&)> tell_;
    std::uint8_t byte_ = 0;
};

TEST(PollStepHostNews, AHostsComingAndGoingAreToldInOrderWithItsLines) {
    test::ManualTime time;
    RecordedEvents events;
    Simulator simulator(events, std::make_unique<test::FixedRandom>(), Simulator::Options{},
                        std::make_unique<test::FixedRandom>(), time);
    auto line =
        std::make_unique<HostNewsLine>([&](const HostNews& news) { simulator.TellHost(news); });
    line->script = {{HostNews{HostNews::Kind::Attached}},
                    {{}, 'n'},
                    {{}, '\n'},
                    {HostNews{HostNews::Kind::Detached}}};
    simulator.Attach(StackLine(std::move(line), "news", {}, simulator.Faults()));
    simulator.PollStep();
    simulator.PollStep();
    // The first step tells the state, as every first step does.
    const std::vector<std::string> expected = {"host attached", "< n", "> ZQK 3907 (ver.10.14)",
                                               "refresh", "host detached"};
    EXPECT_EQ(events.Log(), expected);
}

// A port that tells of the host under its own lock, which Cancel takes too, as the
// pseudo-terminal's port does.
class LockedNewsLine final : public BasicSerialPort {
  public:
    Chunk Read(int) override { return {}; }
    void Consume(std::size_t) override {}
    void SendBytes(std::span<const std::uint8_t>) override {}
    void Cancel() override {
        {
            // The flag has a mutex of its own because the teller holds mu while it waits for it.
            // This lock is let go before mu is taken, so the two cannot block each other here.
            std::lock_guard lock(enteredMu);
            cancelling = true;
        }
        entered.notify_all();
        std::lock_guard lock(mu);
    }
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "locked"; }

    std::mutex mu;
    std::mutex enteredMu;
    std::condition_variable entered;
    bool cancelling = false;
};

TEST(PollStepHostNews, CloseWhileThePortTellsOfTheHostUnderItsLockEnds) {
    RecordedEvents events;
    Simulator simulator(events, std::make_unique<test::FixedRandom>(), Simulator::Options{});
    auto line = std::make_unique<LockedNewsLine>();
    LockedNewsLine* port = line.get();
    simulator.Open(StackLine(std::move(line), "locked", {}, simulator.Faults()));
    // The port's thread has its lock and tells of the host once Close is cancelling the port.
    std::promise<void> holding;
    auto teller = std::async(std::launch::async, [&] {
        std::lock_guard lock(port->mu);
        std::unique_lock entered(port->enteredMu);
        holding.set_value();
        port->entered.wait_for(entered, std::chrono::seconds(10), [&] { return port->cancelling; });
        entered.unlock();
        simulator.TellHost({HostNews::Kind::Detached});
    });
    // Close may free the port only after the teller has its lock, or the teller would lock a
    // freed port.
    holding.get_future().wait();
    auto closing = std::async(std::launch::async, [&] { simulator.Close(); });
    if (closing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Deadlocked: nothing can be cleaned up.
        ADD_FAILURE() << "Close and the port's news wait for each other";
        std::_Exit(1);
    }
    teller.get();
    EXPECT_TRUE(events.WaitFor("host detached"));
}

TEST_F(PollStepTest, CloseReturnsWhileAReplyIsBlockedAndTheSimulatorServesAgain) {
    auto blocked = std::make_unique<BlockedLine>();
    BlockedLine* line = blocked.get();
    simulator.Open(StackLine(std::move(blocked), "COM1", {}, simulator.Faults()));
    ASSERT_TRUE(line->WaitUntilBlocked());
    auto closing = std::async(std::launch::async, [&] { simulator.Close(); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "Close waits for a reply the line never takes";
    EXPECT_FALSE(simulator.IsOpen());

    auto scripted = std::make_unique<test::ScriptedPort>();
    port = scripted.get();
    simulator.Attach(StackLine(std::move(scripted), "COM1", {}, simulator.Faults()));
    Host({"n\n"});
    EXPECT_EQ(port->SentText(), "ZQK 3907 (ver.10.14)\r\n");
}

TEST_F(PollStepTest, AReplyTheLineHoldsUpDoesNotHoldBackWhatCameIn) {
    auto blocked = std::make_unique<BlockedLine>();
    BlockedLine* line = blocked.get();
    simulator.Open(StackLine(std::move(blocked), "COM1", {}, simulator.Faults()));
    ASSERT_TRUE(line->WaitUntilBlocked());
    EXPECT_TRUE(events.WaitFor("< n")) << "the line read is told while its reply waits";
    for (const auto& e : events.Log()) EXPECT_FALSE(e.starts_with(">")) << e;
    simulator.Close();
}

}  // namespace
}  // namespace zqk
