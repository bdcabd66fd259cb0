#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine_time.hpp"
#include "event_slots.hpp"
#include "events.hpp"
#include "instrument.hpp"
#include "interpreter.hpp"
#include "line_faults.hpp"
#include "line_words.hpp"
#include "measurement_clock.hpp"
#include "poll_timer.hpp"
#include "random.hpp"
#include "zqk_3907.hpp"

namespace zqk {

// The instrument on its line: one thread of its own serves the host with the poll loop and keeps
// the measurement clock's time, whatever the line does: every wait of the loop, a line's byte
// waits among them, ends for a tick that falls due. The instrument's state is under one lock;
// events describing each change are posted to the sink in order, after that lock is released,
// so no consumer ever holds up the line.
//
// Threads: Open, Close, SetClockOn and the destructor come from the owner's thread (the window's,
// or headless mode's main thread); PollStep runs on the engine's thread, or on the caller's
// after Attach; the clock's ticks on the engine's thread; ClockTick, SetField, ReportControl,
// Faults, Snapshot and SendTestFrame may come from any thread, the control socket's among them;
// TellHost from the port's.
// Posts to the sink come from all of these.
// The instrument's poll timer: a poll step every 35 ms.
inline constexpr std::chrono::milliseconds kPollInterval{35};

class Simulator {
  public:
    struct Options {
        // From the start of one poll step to the next; 0 reads on as soon as a step ends.
        std::chrono::milliseconds pollInterval{kPollInterval};
        // One second of the measurement; shorter runs the clock fast.
        MeasurementClock::Clock::duration clockPeriod{std::chrono::seconds(1)};
        // Before the replies to a command: replyDelay plus a random 0..replyJitter.
        std::chrono::milliseconds replyDelay{0};
        std::chrono::milliseconds replyJitter{0};
    };

    // random draws the readings; faultRandom the noise of `garble`.
    Simulator(EventSink& events, std::unique_ptr<RandomSource> random, Options options,
              std::unique_ptr<RandomSource> faultRandom = std::make_unique<ClockSeededRandom>(),
              EngineTime& time = SteadyTime::Instance());
    explicit Simulator(EventSink& events);
    ~Simulator();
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

    // Takes the link without starting the poll loop, for callers that run the steps themselves.
    void Attach(std::unique_ptr<T_zqk_3907> link);
    // Carries out a change of power asked for, then reads at most one line, carries out its
    // command and sends the replies.
    void PollStep();
    // One tick of the measurement clock; true when it advanced the run.
    bool ClockTick();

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
    // port's modem lines fall at the end of the poll step) or on (cleared again, serving after
    // the pause that follows the opening of a port). Told as Powered once done; no change when it
    // is already so.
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
    // [[gnu::hot]] marks the road of a query, here and in the ports, the interpreter and the
    // event path: the compiler keeps those functions together, so a query after an idle wait,
    // which finds none of that code in the caches, fetches it from a few pages, not from all over
    // the program.
    [[gnu::hot]] void PollLoop();
    // A poll step whose line read starts with `missed` of its byte waits passed.
    [[gnu::hot]] void Step(int missed);
    // Under the lock, when the next step is due at `began` and the steps would change nothing:
    // sleeps until the host speaks or something else needs the loop, then gives the byte waits
    // that the step under way would have passed by now (its start is moved to `began`);
    // nullopt when closing.
    [[gnu::hot]] std::optional<int> AwaitHost(std::unique_lock<std::mutex>& lock,
                                              EngineTime::Clock::time_point& began);
    // The engine's thread: the poll loop while a line is served, the clock alone otherwise.
    void Run();
    // Under the lock: waits until deadline or done(), running the clock's ticks as they fall
    // due meanwhile.
    void WaitTicking(std::unique_lock<std::mutex>& lock, EngineTime::Clock::time_point deadline,
                     const std::function<bool()>& done);
    // Under the lock: whether the clock's ticks count now.
    bool Ticking() const { return clockOn_ && Instrument.Running; }
    // Under the lock: the ticks due by now, told.
    void RunTicksLocked(std::unique_lock<std::mutex>& lock);
    // Starts the engine's thread, once.
    void StartEngine();
    // Under the lock: how long to wait before a command's replies.
    std::chrono::milliseconds ReplyDelay();
    // Waits before replying, as a slower instrument would; false when closing.
    bool WaitBeforeReplies(std::chrono::milliseconds delay);
    void SendPendingFrames();
    // Under the lock, after every change of the state: the watched fields that differ from
    // when they were last told; wakes the clock for a run.
    void NoteChanges();
    void NoteLineLost();
    // Under the lock: the state, unless it is told already.
    void NoteRefreshed();
    bool TickLocked();
    void ResetLocked();
    // On the engine's thread: carries out a change of power asked for.
    void ApplyPower();

    std::unique_ptr<RandomSource> random_;
    Options options_;
    PollTimer timer_;
    EngineTime& time_;
    LineFaults faults_;
    // The events noted under mu_, and their posting.
    EventSlots events_;

    mutable std::mutex mu_;
    // The engine's waits, and the end of its serving a line.
    std::condition_variable wake_;
    std::condition_variable served_;
    dev Instrument;
    std::unique_ptr<T_zqk_3907> Link;
    // The words of the last line read; their strings keep their room from line to line.
    t_My_line_res Words;
    // The step's replies, kept with their room.
    Replies replies_;
    // The state as last told by changes; whether it changed since the last refresh.
    dev told_;
    bool refreshDue_ = true;
    bool lineLost_ = false;
    bool stopPolling_ = false;
    // Open asked the engine to serve Link; it is while true.
    bool serving_ = false;
    bool clockOn_ = false;
    bool stopEngine_ = false;
    MeasurementClock clock_;
    std::atomic<int> pendingFrames_{0};
    // Asked for by SetPower; and as the poll loop has carried it out.
    bool powerWanted_ = true;
    bool poweredOn_ = true;
    // Switched off and on again since the poll loop last looked.
    bool cycleDue_ = false;
    // A line's byte waits end for the clock's ticks.
    class TickWakes;
    std::unique_ptr<ReadWakes> tickWakes_;
    std::thread engine_;
};

}  // namespace zqk
