// A line read on a port that keeps time as a real one does, woken meanwhile for other work.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "zqk_3907.hpp"

namespace zqk {
namespace {

using Clock = LineClock::Clock;
using std::chrono::milliseconds;

Clock::time_point At(int ms) {
    return Clock::time_point{} + milliseconds(ms);
}

// A line whose bytes arrive at set times; a read waits on its own clock until they come or the
// time-out passes, as a real port's would, and the clock moves on by that wait. An arrival of no
// bytes is the port's Wake, which cuts the wait short then.
class TimedPort final : public BasicSerialPort {
  public:
    struct Arrival {
        int atMs;
        std::string bytes;
    };
    TimedPort(LineClock::Clock::time_point& now, std::deque<Arrival> script)
        : now_(now), script_(std::move(script)) {}

    Chunk Read(int timeoutMs) override {
        waits.push_back(timeoutMs);
        if (!held_.empty()) return Held();
        const auto until = now_ + milliseconds(timeoutMs);
        if (script_.empty() || At(script_.front().atMs) > until) {
            now_ = until;
            return {};
        }
        now_ = std::max(now_, At(script_.front().atMs));
        held_ = std::move(script_.front().bytes);
        script_.pop_front();
        if (held_.empty()) return {Chunk::Status::Woken, {}};
        return Held();
    }
    void Consume(std::size_t n) override { held_.erase(0, n); }
    bool HasBufferedBytes() const override { return !held_.empty(); }
    void SendBytes(std::span<const std::uint8_t>) override {}
    void Cancel() override {}
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "timed"; }

    std::vector<int> waits;

  private:
    Chunk Held() {
        return {Chunk::Status::Bytes,
                std::span(reinterpret_cast<const std::uint8_t*>(held_.data()), held_.size())};
    }
    LineClock::Clock::time_point& now_;
    std::deque<Arrival> script_;
    std::string held_;
};

class ManualClock final : public LineClock {
  public:
    Clock::time_point Now() const override { return now; }
    Clock::time_point now{};
};

// Wakes at set times, each noted when it is done.
class SetWakes final : public ReadWakes {
  public:
    SetWakes(const LineClock& clock, std::deque<int> atMs) : clock_(clock), at_(std::move(atMs)) {}
    Clock::time_point Next() override {
        return at_.empty() ? Clock::time_point::max() : At(at_.front());
    }
    void Due() override {
        done.push_back(static_cast<int>(
            std::chrono::duration_cast<milliseconds>(clock_.Now() - At(0)).count()));
        at_.pop_front();
    }
    std::vector<int> done;

  private:
    const LineClock& clock_;
    std::deque<int> at_;
};

TEST(ReadWakes, AWaitCutShortForOtherWorkMissesNoByteWait) {
    const struct {
        const char* name;
        std::deque<TimedPort::Arrival> script;
        std::deque<int> wakes;
        bool read;
        std::vector<int> done;   // when each wake's work ran
        std::vector<int> waits;  // the port's waits, in ms
    } cases[] = {
        {"a line after four wakes is read whole",
         {{700, "A0\n"}},
         {100, 200, 300, 400},
         true,
         {100, 200, 300, 400},
         {100, 100, 100, 100, 400}},
        {"a silent line's time is up after its four byte waits all the same",
         {},
         {300},
         false,
         {300},
         {300, 500}},
        {"a wake due already is done at once, with no wait before it",
         {{100, "n\n"}},
         {0},
         true,
         {0},
         {0, 800}},
        {"a wake after the line came is not waited for", {{100, "n\n"}}, {5000}, true, {}, {800}},
        {"waits cut by the port's Wake, more than a line's misses of them, cost the line none",
         {{0, "A"}, {150, ""}, {300, ""}, {450, ""}, {600, ""}, {700, "0\n"}},
         {},
         true,
         {},
         {800, 800, 650, 500, 350, 200}},
        {"the waits that passed before a cut still count at the next byte",
         {{0, "A"}, {650, ""}, {850, "0\n"}},
         {},
         false,
         {},
         {800, 800, 150}},
        {"a pause of a byte wait and more still counts around a wake",
         {{0, "A"}, {750, "0"}, {1000, "\n"}},
         {500},
         false,
         {500},
         {500, 500, 300, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        auto owned = std::make_unique<TimedPort>(clock.now, c.script);
        TimedPort& port = *owned;
        T_zqk_3907 link(std::move(owned), "COM1", clock);
        SetWakes wakes(clock, c.wakes);
        EXPECT_EQ(link.ReadLine(0, &wakes), c.read);
        EXPECT_EQ(wakes.done, c.done);
        EXPECT_EQ(port.waits, c.waits);
    }
}

}  // namespace
}  // namespace zqk
