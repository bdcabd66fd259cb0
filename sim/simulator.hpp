#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "instrument.hpp"
#include "measurement_clock.hpp"
#include "random.hpp"
#include "zqk_3907.hpp"

namespace zqk {

// What the simulator tells its front end. Calls come from the simulator's own threads; those
// made under its lock (all but Sent) arrive in the order the changes happened.
class SimulatorEvents {
  public:
    virtual ~SimulatorEvents() = default;
    // Every line read from the host, as it came.
    virtual void LineRead(const std::string& /*line*/) {}
    // A received line, for the log (the bare debug-mode access word is not logged).
    virtual void Received(const std::string& /*line*/) {}
    // A reply line as sent, without CR LF.
    virtual void Sent(const std::string& /*line*/) {}
    // A failure of a command, worded as the error box shows it.
    virtual void Failed(const std::string& /*message*/) {}
    // A watched field of the instrument took a new value.
    virtual void Changed(std::string_view /*field*/, const std::string& /*value*/) {}
    // The end of a poll step: the display shows the instrument as it is now.
    virtual void Refreshed(const dev& /*instrument*/) {}
    // A clock tick advanced the run.
    virtual void Ticked(const dev& /*instrument*/) {}
    // The line went away (device unplugged, other end closed); said once until it comes back.
    virtual void LineLost(const std::string& /*message*/) {}
    // A command came on the control channel; its effects follow.
    virtual void Controlled(const std::string& /*command*/) {}
};

// Passes every event on to each of several receivers, in order.
class EventFanout final : public SimulatorEvents {
  public:
    explicit EventFanout(std::vector<SimulatorEvents*> receivers)
        : receivers_(std::move(receivers)) {}
    void LineRead(const std::string& line) override { Each(&SimulatorEvents::LineRead, line); }
    void Received(const std::string& line) override { Each(&SimulatorEvents::Received, line); }
    void Sent(const std::string& line) override { Each(&SimulatorEvents::Sent, line); }
    void Failed(const std::string& message) override { Each(&SimulatorEvents::Failed, message); }
    void Changed(std::string_view field, const std::string& value) override {
        Each(&SimulatorEvents::Changed, field, value);
    }
    void Refreshed(const dev& instrument) override {
        Each(&SimulatorEvents::Refreshed, instrument);
    }
    void Ticked(const dev& instrument) override { Each(&SimulatorEvents::Ticked, instrument); }
    void LineLost(const std::string& message) override {
        Each(&SimulatorEvents::LineLost, message);
    }
    void Controlled(const std::string& command) override {
        Each(&SimulatorEvents::Controlled, command);
    }

  private:
    template <typename Event, typename... Args>
    void Each(Event event, const Args&... args) {
        for (SimulatorEvents* receiver : receivers_) (receiver->*event)(args...);
    }
    std::vector<SimulatorEvents*> receivers_;
};

// The instrument on its line: a poll loop on a thread of its own serves the host, and the
// measurement clock keeps real time on another, whatever the line does.
class Simulator {
  public:
    struct Options {
        // From the start of one poll step to the next; 0 reads on as soon as a step ends.
        std::chrono::milliseconds pollInterval{35};
        // One second of the measurement; shorter runs the clock fast.
        MeasurementClock::Clock::duration clockPeriod{std::chrono::seconds(1)};
        // Before the replies to a command: replyDelay plus a random 0..replyJitter.
        std::chrono::milliseconds replyDelay{0};
        std::chrono::milliseconds replyJitter{0};
    };

    Simulator(SimulatorEvents& events, std::unique_ptr<RandomSource> random, Options options);
    explicit Simulator(SimulatorEvents& events);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Serves the host on the link from now on.
    void Open(std::unique_ptr<T_zqk_3907> link);
    // Stops serving and gives the port back; returns at once, even while a byte waits on the line.
    void Close();
    bool IsOpen() const;
    // Switches the measurement clock on (its first tick one period from now) or off.
    void SetClockOn(bool on);
    // Sends the test frame after the current poll step; nothing happens while closed.
    void SendTestFrame();
    dev Snapshot() const;

    // Takes the link without starting the poll loop, for callers that run the steps themselves.
    void Attach(std::unique_ptr<T_zqk_3907> link);
    // Reads at most one line, carries out its command and sends the replies.
    void PollStep();
    // One tick of the measurement clock; true when it advanced the run.
    bool ClockTick();

    // Faults a host's test asks for, and changes made from outside the line.
    // Stores a field given as text, shown as if the host had set it; false for a bad value.
    bool SetField(const FieldInfo& field, std::string_view value);
    // Lines are still read and logged, but nothing is answered.
    void SetMuted(bool muted);
    // Added before each command's replies.
    void SetExtraDelay(std::chrono::milliseconds delay);
    // Flips one random bit in one random byte of each of the next n replies.
    void Garble(int n);
    // A pulled cable for a while: what the host sends is thrown away and nothing is sent.
    void Cut(std::chrono::milliseconds duration);
    void ReportControl(const std::string& command);

  private:
    // Waits before a command's replies, as a slower instrument would; false when closing.
    bool DelayReplies();
    // Under the lock: true while the cable is pulled.
    bool CutNow() const;
    // Under the lock: the reply as it goes out, garbled while garbling was asked for.
    std::string Outgoing(std::string reply);
    void PollLoop();
    void ClockLoop();
    // Reports the watched fields that differ from before, under the lock.
    void ReportChanges(const dev& before);
    bool TickLocked();

    SimulatorEvents& events_;
    std::unique_ptr<RandomSource> random_;
    Options options_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    dev Instrument;
    std::unique_ptr<T_zqk_3907> Link;
    bool lineLost_ = false;
    bool muted_ = false;
    std::chrono::milliseconds extraDelay_{0};
    int garbleLeft_ = 0;
    MeasurementClock::Clock::time_point cutUntil_{};
    bool stopPolling_ = false;
    bool clockOn_ = false;
    bool stopClock_ = false;
    MeasurementClock clock_;
    std::atomic<int> pendingFrames_{0};
    std::thread pollThread_;
    std::thread clockThread_;
};

}  // namespace zqk
