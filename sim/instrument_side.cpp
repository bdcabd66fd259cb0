#include "instrument_side.hpp"

#include <algorithm>
#include <string>

namespace zqk {

InstrumentSide::InstrumentSide(EventSlots& events, LineFaults& faults, RandomSource& random,
                               Options options)
    : events_(events),
      faults_(faults),
      random_(random),
      options_(options),
      timer_(options.pollInterval),
      clock_(options.clockPeriod) {}

void InstrumentSide::Attach(T_zqk_3907* link, Clock::time_point now) {
    link_ = link;
    refreshDue_ = true;
    lineLost_ = false;
    phase_ = Phase::Start;
    began_ = now;
    missed_ = 0;
    acted_ = false;
    single_ = false;
}

void InstrumentSide::BeginStep(Clock::time_point now) {
    phase_ = Phase::Start;
    began_ = now;
    missed_ = 0;
    acted_ = false;
    single_ = true;
}

LineWork::Wait InstrumentSide::WaitUntil(Clock::time_point until, bool input) const {
    // Every wait ends for a tick that falls due meanwhile.
    if (Ticking()) until = std::min(until, clock_.NextDue());
    return {until, input};
}

InstrumentSide::Output InstrumentSide::Waiting(Clock::time_point until, bool input,
                                               bool look) const {
    return {Act::Wait, WaitUntil(until, input), look, consumed_, 0};
}

LineWork::Wait InstrumentSide::RunClock(Clock::time_point now) {
    RunDueTicks(now);
    return WaitUntil(Clock::time_point::max(), false);
}

InstrumentSide::Output InstrumentSide::Run(Clock::time_point now, const Input& in) {
    consumed_ = 0;
    // A wait that ended for a tick was cut short: it missed no byte wait of the line.
    const bool tickDue = Ticking() && clock_.NextDue() <= now;
    // Ticks fall due while the driver waits; after an act, the run goes on where it was.
    if (!std::exchange(acted_, false)) RunDueTicks(now);
    bool fresh = in.looked;
    for (;;) {
        switch (phase_) {
            case Phase::Start:
                if (TakeSwitchOff()) return Acting(Act::LinesOff);
                phase_ = !poweredOn_ && powerWanted_ ? Phase::Pause : Phase::Read;
                if (phase_ == Phase::Pause) until_ = now + kPowerOnPause;
                if (phase_ == Phase::Read) link_->BeginRead(now, std::exchange(missed_, 0));
                continue;
            case Phase::Off:
                SwitchedOff();
                // Off and on again: the pause after switching on follows.
                phase_ = poweredOn_ || !powerWanted_ ? Phase::Read : Phase::Pause;
                if (phase_ == Phase::Pause) until_ = now + kPowerOnPause;
                if (phase_ == Phase::Read) link_->BeginRead(now, std::exchange(missed_, 0));
                continue;
            case Phase::Pause:
                if (powerWanted_ && now < until_) return Waiting(until_, false);
                if (!powerWanted_) {
                    phase_ = Phase::Read;
                    link_->BeginRead(now, std::exchange(missed_, 0));
                    continue;
                }
                poweredOn_ = true;
                phase_ = Phase::On;
                return Acting(Act::PowerOn);
            case Phase::On:
                events_.Note(event::Powered{true});
                phase_ = Phase::Read;
                link_->BeginRead(now, std::exchange(missed_, 0));
                continue;
            case Phase::Read: {
                if (!fresh) return Waiting(link_->ReadDeadline(), true, true);
                fresh = false;
                const bool ranOut = in.waitRanOut && !(tickDue && now < link_->ReadDeadline());
                consumed_ += link_->ReceiveBytes(in.chunk, in.session, ranOut, now);
                if (link_->Reading()) return Waiting(link_->ReadDeadline(), true, true);
                Output out = EndRead(now, in);
                if (out.act != Act::Wait || phase_ == Phase::Delay) return out;
                continue;
            }
            case Phase::Delay:
                if (now < until_) return Waiting(until_, false);
                phase_ = Phase::Sent;
                return Acting(Act::Send);
            case Phase::Sent:
                TellSent();
                continue;
            case Phase::Frames:
                if (single_) return Waiting(Clock::time_point::max(), false);
                phase_ = Phase::Schedule;
                if (frames_ > 0) {
                    Output out = Acting(Act::Frames);
                    frames_ = 0;
                    return out;
                }
                continue;
            case Phase::Schedule: {
                // Like a timer: the next step is due one interval after the last began, or at
                // once when that has passed.
                const auto next = timer_.NextStep(began_, now, lineLost_);
                began_ = next;
                missed_ = 0;
                // Steps that find the host silent change nothing between runs, while nothing
                // waits to be told or sent: the side sleeps until the host speaks instead.
                const bool quiet = !lineLost_ && frames_ == 0 && !Ticking() && !refreshDue_ &&
                                   powerWanted_ == poweredOn_ && !cycleDue_;
                if (quiet) {
                    phase_ = Phase::Quiet;
                    return Waiting(Clock::time_point::max(), true);
                }
                phase_ = Phase::Between;
                until_ = next;
                continue;
            }
            case Phase::Between:
            case Phase::Landed:
                if (now < until_) return Waiting(until_, false);
                began_ = now;
                missed_ = 0;
                phase_ = Phase::Start;
                continue;
            case Phase::Quiet: {
                // Whatever woke it: the steps that went on meanwhile place the host's bytes.
                const PollTimer::Landing landing = timer_.Land(began_, now);
                began_ = landing.began;
                if (began_ > now) {
                    until_ = began_;
                    phase_ = Phase::Landed;
                    return Waiting(until_, false);
                }
                missed_ = landing.missed;
                phase_ = Phase::Start;
                continue;
            }
        }
    }
}

InstrumentSide::Output InstrumentSide::EndRead(Clock::time_point now, const Input& in) {
    T_zqk_3907& link = *link_;
    phase_ = Phase::Frames;
    const bool read = link.ReadLine();
    if (link.TakeDroppedLine()) {
        events_.Note(event::LineDropped{"a line longer than " +
                                        std::to_string(T_zqk_3907::BufSize - 2) +
                                        " bytes came and was dropped"});
    }
    if (!read) {
        NoteLineLost(in.chunk.HasBytes() ? std::nullopt : in.failure);
        NoteRefreshed();
        return Waiting(Clock::time_point::max(), false);
    }
    lineLost_ = false;
    events_.Note<event::Received>([&](event::Received& e) {
        e.line = link.Line;
        e.logged = link.Line != kDebugAccessWord;
    });
    SplitWords(link.Line, words_);
    replies_.Clear();
    bool changed = false;
    try {
        changed = Interpret(instrument_, words_, random_, replies_);
    } catch (const ConvertError& error) {
        // The step ends here, as the instrument's own does: no replies, no refresh.
        events_.Note(event::Failed{ShownMessage(error.message())});
        return Waiting(Clock::time_point::max(), false);
    }
    if (changed) NoteChanges(now);
    if (faults_.Muted()) replies_.Clear();
    const auto delay = replies_.empty() ? std::chrono::milliseconds(0) : ReplyDelay();
    if (delay.count() > 0) {
        // What came in is told before the wait, not after it.
        until_ = now + delay;
        phase_ = Phase::Delay;
        return Waiting(until_, false);
    }
    phase_ = Phase::Sent;
    return Acting(Act::Send);
}

std::chrono::milliseconds InstrumentSide::ReplyDelay() {
    auto delay = options_.replyDelay + faults_.ExtraDelay();
    if (options_.replyJitter.count() > 0) {
        delay += std::chrono::milliseconds(
            random_.Below(static_cast<std::int32_t>(options_.replyJitter.count()) + 1));
    }
    return delay;
}

void InstrumentSide::TellSent() {
    if (phase_ != Phase::Sent) return;
    for (const std::string& reply : replies_) {
        events_.Note<event::Sent>([&](event::Sent& e) { e.line = reply; });
    }
    NoteRefreshed();
    phase_ = Phase::Frames;
}

bool InstrumentSide::TakeSwitchOff() {
    if (!cycleDue_ && !(poweredOn_ && !powerWanted_)) return false;
    cycleDue_ = false;
    poweredOn_ = false;
    phase_ = Phase::Off;
    return true;
}

void InstrumentSide::SwitchedOff() {
    events_.Note(event::Powered{false});
}

void InstrumentSide::SetClockOn(bool on, Clock::time_point now) {
    if (on && !clockOn_) clock_.Start(now);
    clockOn_ = on;
    // A run's ticks come into the line's waits.
    if (on && instrument_.Running && link_) wake_ = true;
}

bool InstrumentSide::QueueTestFrame() {
    if (!link_ || !poweredOn_ || !powerWanted_) return false;
    ++frames_;
    wake_ = true;
    return true;
}

void InstrumentSide::NoteChanges(Clock::time_point now) {
    // A setting to the value it had changes nothing: one comparison, no field on its own.
    if (instrument_ == told_) return;
    refreshDue_ = true;
    const bool runStarted = instrument_.Running && !told_.Running;
    for (const FieldInfo& field : Fields()) {
        if (!field.watched || field.same(instrument_, told_)) continue;
        events_.Note(event::Changed{std::string(field.name), field.text(instrument_)});
    }
    told_ = instrument_;
    // Between runs a tick does nothing, so the clock sleeps; the ticks that fell due meanwhile
    // are let pass, and the run's first second ends on the clock's next beat. A run's ticks are
    // told with the poll steps' refreshes, as the instrument's are.
    if (runStarted && clockOn_) {
        clock_.SkipDue(now);
        wake_ = true;
    }
}

void InstrumentSide::NoteLineLost(const std::optional<LinkError>& failure) {
    const bool lost = failure && failure->kind == LinkError::Kind::Lost;
    if (lost && !lineLost_) events_.Note(event::LineLost{Describe(*failure)});
    lineLost_ = lost;
}

void InstrumentSide::NoteRefreshed() {
    // The consumers already show this state: a step that changed nothing wakes none of them.
    if (!refreshDue_) return;
    refreshDue_ = false;
    events_.Note<event::Refreshed>([&](event::Refreshed& e) { e.instrument = instrument_; });
}

bool InstrumentSide::ClockTick(Clock::time_point now) {
    const bool advanced = zqk::ClockTick(instrument_, random_);
    if (advanced) {
        NoteChanges(now);
        events_.Note(event::Ticked{instrument_});
    }
    return advanced;
}

void InstrumentSide::RunDueTicks(Clock::time_point now) {
    // Ticks run with the state, so none comes after the clock is switched off.
    if (!Ticking()) return;
    for (int due = clock_.TakeDue(now); due > 0; --due) ClockTick(now);
}

bool InstrumentSide::SetField(const FieldInfo& field, std::string_view value,
                              Clock::time_point now) {
    if (!field.set(instrument_, value)) return false;
    NoteChanges(now);
    NoteRefreshed();
    return true;
}

void InstrumentSide::Reset(Clock::time_point now) {
    instrument_ = dev{};
    random_.Restart();
    faults_.Clear();
    NoteChanges(now);
    NoteRefreshed();
}

void InstrumentSide::SetPower(bool on, Clock::time_point now) {
    if (on == powerWanted_) return;
    powerWanted_ = on;
    // Off, nothing more crosses the line from now on.
    if (!on) faults_.SetSwitchedOff(true);
    // Off and on again before a step came to the off: it carries out both.
    if (on && poweredOn_) cycleDue_ = true;
    Reset(now);
    if (link_) {
        wake_ = true;
        return;
    }
    // No port to tell, no pause to keep: a port opened later finds it so.
    poweredOn_ = on;
    cycleDue_ = false;
    faults_.SetSwitchedOff(!on);
    events_.Note(event::Powered{on});
}

}  // namespace zqk
