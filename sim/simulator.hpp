#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
};

// The instrument on its line: a poll loop on a thread of its own serves the host, and the
// measurement clock keeps real time on another, whatever the line does.
class Simulator {
  public:
    struct Options {
        std::chrono::milliseconds pollInterval{35};
        std::chrono::milliseconds clockPeriod{1000};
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

  private:
    void PollLoop();
    void ClockLoop();
    // Reports the watched fields that differ from before, under the lock.
    void ReportChanges(const dev& before);

    SimulatorEvents& events_;
    std::unique_ptr<RandomSource> random_;
    Options options_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    dev Instrument;
    std::unique_ptr<T_zqk_3907> Link;
    bool lineLost_ = false;
    bool stopPolling_ = false;
    bool clockOn_ = false;
    bool stopClock_ = false;
    MeasurementClock clock_;
    std::atomic<int> pendingFrames_{0};
    std::thread pollThread_;
    std::thread clockThread_;
};

}  // namespace zqk
