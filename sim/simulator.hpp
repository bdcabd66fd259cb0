#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine_time.hpp"
#include "event_slots.hpp"
#include "events.hpp"
#include "instrument.hpp"
#include "instrument_side.hpp"
#include "interpreter.hpp"
#include "line_driver.hpp"
#include "line_faults.hpp"
#include "random.hpp"
#include "zqk_3907.hpp"

namespace zqk {

// The instrument on its line: InstrumentSide does the work, and this drives it, under one
// lock. Run (the LineWork) reads what the port holds without waiting, runs the side, carries out
// what it says on the port outside the lock and posts the events after it, and says what to
// wait for. A LineDriver on the process's loop runs it and waits so between runs, for the line
// served or, with none, for the clock alone: an instrument has no thread of its own.
//
// Threads: Open, Close, SetClockOn and the destructor come from the owner's thread (the window's,
// or headless mode's main thread), never the loop's; PollStep runs on the caller's after Attach;
// the line's runs on the loop's; ClockTick, SetField, ReportControl, Faults, Snapshot and
// SendTestFrame may come from any thread, the control socket's among them; TellHost from the
// port's. Posts to the sink come from all of these.
class Simulator final : public LineWork {
  public:
    using Options = InstrumentSide::Options;

    // random draws the readings; faultRandom the noise of `garble`.
    Simulator(EventSink& events, std::unique_ptr<RandomSource> random, Options options,
              std::unique_ptr<RandomSource> faultRandom = std::make_unique<ClockSeededRandom>(),
              EngineTime& time = SteadyTime::Instance());
    explicit Simulator(EventSink& events);
    ~Simulator() override;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Serves the host on the link from now on: a line put together by StackLine with Faults().
    void Open(std::unique_ptr<T_zqk_3907> link);
    // Stops serving and gives the port back; returns at once, even while a byte waits on the line.
    void Close();
    bool IsOpen() const;
    // Switches the measurement clock on (its first tick one period from now) or off.
    void SetClockOn(bool on);
    // Sends the test frame after the current poll step; false, and nothing sent, while closed or
    // switched off.
    bool SendTestFrame();
    dev Snapshot() const;

    // Takes the link without serving it, for callers that run the steps themselves.
    void Attach(std::unique_ptr<T_zqk_3907> link);
    // Carries out a change of power asked for, then reads at most one line, carries out its
    // command and sends the replies, waiting as the line says.
    void PollStep();
    // One tick of the measurement clock; true when it advanced the run.
    bool ClockTick();

    // The line's work, once: everything due by now, without waiting; then what to wait for.
    [[gnu::hot]] Wait Run() override;

    // Changes made from outside the line.
    // Stores a field given as text, shown as if the host had set it; false for a bad value.
    bool SetField(const FieldInfo& field, std::string_view value);
    // A command came on the control channel (or from the scenario file); its effects are
    // reported after this.
    void ReportControl(const std::string& command, bool scenario = false);
    // The instrument as at program start: every field, the readings' generator, the faults.
    // The line stays open.
    void Reset();
    // Switches the instrument off (at once its line is dead, and it is cleared as by Reset; the
    // port's modem lines fall at the start of the next poll step) or on (cleared again, serving
    // after the pause that follows the opening of a port). Told as Powered once done; no change
    // when it is already so.
    void SetPower(bool on);
    // Whether it is on and serving (false during the pause after switching on).
    bool PoweredOn() const;
    // Runs the clock ticks due by now that the engine's thread has not run yet, so that what
    // comes next follows them.
    void RunDueTicks();
    // What the port learned of the host, told in order with the lines: the port tells a host's
    // coming before its first line is read and its going after its last. Called from the port's
    // threads, never with this simulator's lock held (Close cancels the port outside it).
    void TellHost(const HostNews& news);
    // The faults a host's test may ask for.
    LineFaults& Faults() { return faults_; }

  private:
    // The line's part of Run.
    [[gnu::hot]] Wait RunLine();
    // Under the lock, for PollStep: waits as wait says, for the input of the line's port, or for
    // the time and a poke after the run that saw pokes_ at seen.
    void Await(std::unique_lock<std::mutex>& lock, const Wait& wait, std::uint64_t seen);
    // Under the lock: once Open or SetClockOn asked for runs, a driver for the line served, or
    // for the clock alone.
    void Drive();
    // Not under the lock, as a run that the stop waits for takes it: no run runs from now on.
    void StopDriver();
    // Under the lock: ends the line's waits and the time's, when the side has something due.
    void Poke();
    void WakeIfDue();
    // The switch-off asked for that the line has not yet carried out, carried out.
    void FinishSwitchOff();

    std::unique_ptr<RandomSource> random_;
    EngineTime& time_;
    LineFaults faults_;
    // The events noted under mu_, and their posting.
    EventSlots events_;

    mutable std::mutex mu_;
    // PollStep's waits on time.
    std::condition_variable wake_;
    InstrumentSide side_;
    std::unique_ptr<T_zqk_3907> Link;
    // Counts the pokes; the line's runs saw them up to this.
    std::uint64_t pokes_ = 0;
    std::uint64_t lineSeen_ = 0;
    bool stopPolling_ = false;
    // Open asked for Link to be served; it is while true.
    bool serving_ = false;
    // Runs were asked for (Open, the clock switched on): a driver runs them from then on.
    bool driving_ = false;
    std::unique_ptr<LineDriver> driver_;
    // What the line's last wait found on its port, for the next run; only the line's driver
    // touches it.
    std::optional<Chunk> waited_;
    // The last run ended on bytes the line had not taken yet; the next goes on from there once
    // they are out. Only the line's runs touch it.
    bool sending_ = false;
};

}  // namespace zqk
