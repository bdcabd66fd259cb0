#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "event_slots.hpp"
#include "instrument.hpp"
#include "interpreter.hpp"
#include "line_faults.hpp"
#include "line_words.hpp"
#include "line_work.hpp"
#include "measurement_clock.hpp"
#include "poll_timer.hpp"
#include "random.hpp"
#include "zqk_3907.hpp"

namespace zqk {

// The instrument's poll timer: a poll step every 35 ms.
inline constexpr std::chrono::milliseconds kPollInterval{35};
// What the instrument waits after its port opens, before it serves: also after it is switched
// on.
inline constexpr std::chrono::milliseconds kPowerOnPause{100};

// The instrument's side of its line: the poll steps as its timer keeps them, the line read, the
// commands and their replies, the clock's ticks, the power and the test frames. It does no I/O,
// takes no lock and reads no clock: its driver, holding the owner's lock, gives it the time and
// what came from the port, and carries out what it says (bytes to send, the port's modem lines,
// what the port holds to throw away), then waits as it says. Events are noted into the owner's
// EventSlots, for the driver to publish.
class InstrumentSide {
  public:
    using Clock = LineClock::Clock;

    struct Options {
        // From the start of one poll step to the next; 0 reads on as soon as a step ends.
        std::chrono::milliseconds pollInterval{kPollInterval};
        // One second of the measurement; shorter runs the clock fast.
        MeasurementClock::Clock::duration clockPeriod{std::chrono::seconds(1)};
        // Before the replies to a command: replyDelay plus a random 0..replyJitter.
        std::chrono::milliseconds replyDelay{0};
        std::chrono::milliseconds replyJitter{0};
    };

    // What came from the port since the last run.
    struct Input {
        // Whether the port was looked at (or waited on) for this run; chunk is what it found.
        bool looked = false;
        Chunk chunk;
        // A wait for bytes, timed as the last Wait said, ran out with none.
        bool waitRanOut = false;
        // The port's Session and Failure as of the look.
        std::uint64_t session = 0;
        std::optional<LinkError> failure;
    };

    // What the driver is to do now, before it runs the side again.
    enum class Act : std::uint8_t {
        // Wait as wait says; with look, bytes the port already holds are for a run at once.
        Wait,
        // The port's modem lines off: switched off.
        LinesOff,
        // Switched on: what the port holds goes (Look), the line is live again (the faults'
        // SetSwitchedOff(false)), the modem lines on.
        PowerOn,
        // Send Replies(), each with SendLine, in order.
        Send,
        // Send the test frame frames times.
        Frames,
    };
    struct Output {
        Act act = Act::Wait;
        LineWork::Wait wait;
        bool look = false;
        // Bytes of the chunk the read used: the driver consumes them.
        std::size_t consumed = 0;
        int frames = 0;
    };

    InstrumentSide(EventSlots& events, LineFaults& faults, RandomSource& random, Options options);

    // Serves link from now (nullptr: no line): the first step at once. The side reads the
    // link's line rule and buffer, never its port.
    void Attach(T_zqk_3907* link, Clock::time_point now);
    // One run of the line's work at now.
    [[gnu::hot]] Output Run(Clock::time_point now, const Input& in);
    // The clock alone, no line served: the ticks due, and when the next falls due.
    LineWork::Wait RunClock(Clock::time_point now);
    // Whether the next run takes what the port holds.
    bool WantsInput() const { return phase_ == Phase::Read || phase_ == Phase::Quiet; }
    // The replies that Act::Send sends.
    const Replies& ToSend() const { return replies_; }

    // One poll step only, from now (for callers that run the steps themselves): runs until
    // StepDone, leaving pending test frames for the timer's steps.
    void BeginStep(Clock::time_point now);
    bool StepDone() const { return single_ && phase_ == Phase::Frames; }

    // The replies handed to the port that no run has told yet, told now: a line closed right
    // after its replies left still tells them.
    void TellSent();

    // A switch-off asked for that has not been carried out: true once, when the modem lines are
    // to go off now; SwitchedOff then tells it.
    bool TakeSwitchOff();
    void SwitchedOff();

    // Changes from outside the line. After each, TakeWake says whether the driver is to wake
    // the line's waits (the port's Wake, the time's), as something is due sooner.
    void SetClockOn(bool on, Clock::time_point now);
    // False, and nothing queued, while no line is served or switched off.
    bool QueueTestFrame();
    void DropTestFrames() { frames_ = 0; }
    bool SetField(const FieldInfo& field, std::string_view value, Clock::time_point now);
    // The instrument as at program start: every field, the readings' generator, the faults.
    void Reset(Clock::time_point now);
    void SetPower(bool on, Clock::time_point now);
    bool PoweredOn() const { return poweredOn_ && powerWanted_; }
    // One tick, due or not; true when it advanced the run.
    bool ClockTick(Clock::time_point now);
    // The ticks due by now.
    void RunDueTicks(Clock::time_point now);
    bool TakeWake() { return std::exchange(wake_, false); }
    const dev& Instrument() const { return instrument_; }

  private:
    enum class Phase : std::uint8_t {
        // A step begins: a change of power first.
        Start,
        // The modem lines went off.
        Off,
        // The pause after switching on, until until_.
        Pause,
        // The modem lines came on.
        On,
        // The line read.
        Read,
        // The pause before the replies, until until_.
        Delay,
        // The replies left.
        Sent,
        // The step is over: the test frames asked for meanwhile.
        Frames,
        // The timer's next step.
        Schedule,
        // Until the next step, at until_.
        Between,
        // Steps would change nothing: until the host speaks.
        Quiet,
        // The host spoke in a pause between the steps that went on meanwhile: until until_.
        Landed,
    };

    bool Ticking() const { return clockOn_ && instrument_.Running; }
    // The wait until `until` or the next tick, whichever comes first.
    LineWork::Wait WaitUntil(Clock::time_point until, bool input) const;
    Output Waiting(Clock::time_point until, bool input, bool look = false) const;
    Output Acting(Act act) {
        acted_ = true;
        return {act, {}, false, consumed_, frames_};
    }
    // The read is over: the line's command, its replies, or what the line's end says.
    Output EndRead(Clock::time_point now, const Input& in);
    std::chrono::milliseconds ReplyDelay();
    void NoteChanges(Clock::time_point now);
    void NoteLineLost(const std::optional<LinkError>& failure);
    void NoteRefreshed();

    EventSlots& events_;
    LineFaults& faults_;
    RandomSource& random_;
    Options options_;
    PollTimer timer_;
    MeasurementClock clock_;
    T_zqk_3907* link_ = nullptr;

    dev instrument_;
    // The state as last told by changes; whether it changed since the last refresh.
    dev told_;
    bool refreshDue_ = true;
    bool lineLost_ = false;
    bool clockOn_ = false;
    // Asked for by SetPower; and as the steps have carried it out.
    bool powerWanted_ = true;
    bool poweredOn_ = true;
    // Switched off and on again since a step last looked.
    bool cycleDue_ = false;
    int frames_ = 0;
    // The words of the last line read; their strings keep their room from line to line.
    t_My_line_res words_;
    // The step's replies, kept with their room.
    zqk::Replies replies_;

    Phase phase_ = Phase::Start;
    // When the step under way began, or the next is due; the byte waits its read starts with.
    Clock::time_point began_{};
    int missed_ = 0;
    Clock::time_point until_{};
    // The last run ended on an act, not a wait: no time passed for ticks to fall due.
    bool acted_ = false;
    bool single_ = false;
    bool wake_ = false;
    std::size_t consumed_ = 0;
};

}  // namespace zqk
