#include "simulator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fixed_random.hpp"
#include "recorded_events.hpp"
#include "scripted_port.hpp"
#include "scripted_simulator.hpp"

namespace zqk {
namespace {

using test::RecordedEvents;

// A lost line that the test can bring back.
class LosablePort final : public BasicSerialPort {
  public:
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

    bool WaitUntilBlocked() {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sending_; });
    }

  private:
    static constexpr std::uint8_t kQuery[] = {'n', '\n'};
    std::mutex mu_;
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

TEST_F(PollStepTest, KeepsTheBareDebugAccessWordOutOfTheLog) {
    Host({"vutra\n", "vutra 1\n"});
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"> DEBUGMODE", "refresh", "< vutra 1", "> DEBUGMODE"}));
    EXPECT_EQ(port->SentText(), "DEBUGMODE\r\nDEBUGMODE\r\n");
}

TEST_F(PollStepTest, ReportsAFieldOnlyWhenItsValueChanges) {
    Host({"A0 5\n", "A0 5\n", "M5\n", "M5\n", "T 60\n", "G\n", "G\n", "S\n"});
    std::vector<std::string> changes;
    for (const auto& e : events.Log()) {
        if (e.starts_with("=")) changes.push_back(e);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"= A0 5", "= Mode 6", "= Total 60",
                                                 "= Running true", "= Running false"}));
}

TEST_F(PollStepTest, BadTotalEndsTheStepWithTheErrorAndNoRefresh) {
    Host({"T 60\n", "T 6O\n", "L\n"});
    EXPECT_EQ(events.Log(),
              (std::vector<std::string>{"< T 60", "= Total 60", "refresh", "< T 6O",
                                        "! '6O' is not a valid integer value.", "< L", "> 0"}));
    EXPECT_EQ(simulator.Snapshot().Total, 60);
}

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
    EXPECT_EQ(std::vector(log.begin() + 3, log.end()),
              (std::vector<std::string>{"= A0 7", "refresh"}));
}

TEST_F(PollStepTest, ALineTooLongIsDroppedAndSaidOnceEvenWhenItsTailComesLater) {
    const std::string dropped = "dropped a line longer than 65534 bytes came and was dropped";
    const std::string overlong(70000, 'a');
    Host({overlong + "\n", "L\n"});
    EXPECT_EQ(events.Log(), (std::vector<std::string>{dropped, "refresh", "< L", "> 0"}));
    port->Bytes(overlong).Timeouts(4).Bytes("tail\n");
    simulator.PollStep();
    simulator.PollStep();
    Host({"L\n"});
    const std::vector<std::string> log = events.Log();
    EXPECT_EQ(std::vector(log.begin() + 4, log.end()),
              (std::vector<std::string>{dropped, "< L", "> 0"}));
}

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
    simulator.Attach(std::make_unique<T_zqk_3907>(std::move(losable), "/dev/ttyUSB0"));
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

TEST_F(PollStepTest, CloseReturnsWhileAReplyIsBlockedAndTheSimulatorServesAgain) {
    auto blocked = std::make_unique<BlockedLine>();
    BlockedLine* line = blocked.get();
    simulator.Open(std::make_unique<T_zqk_3907>(std::move(blocked), "COM1"));
    ASSERT_TRUE(line->WaitUntilBlocked());
    auto closing = std::async(std::launch::async, [&] { simulator.Close(); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "Close waits for a reply the line never takes";
    EXPECT_FALSE(simulator.IsOpen());

    auto scripted = std::make_unique<test::ScriptedPort>();
    port = scripted.get();
    simulator.Attach(std::make_unique<T_zqk_3907>(std::move(scripted), "COM1"));
    Host({"n\n"});
    EXPECT_EQ(port->SentText(), "ZQK 3907 (ver.10.14)\r\n");
}

TEST_F(PollStepTest, AReplyTheLineHoldsUpDoesNotHoldBackWhatCameIn) {
    auto blocked = std::make_unique<BlockedLine>();
    BlockedLine* line = blocked.get();
    simulator.Open(std::make_unique<T_zqk_3907>(std::move(blocked), "COM1"));
    ASSERT_TRUE(line->WaitUntilBlocked());
    EXPECT_TRUE(events.WaitFor("< n")) << "the line read is told while its reply waits";
    for (const auto& e : events.Log()) EXPECT_FALSE(e.starts_with(">")) << e;
    simulator.Close();
}

}  // namespace
}  // namespace zqk
