#include "simulator.hpp"

#include <utility>
#include <vector>

#include "interpreter.hpp"

namespace zqk {

namespace {

// Between read attempts on a line that has gone away, so that the loop does not spin.
constexpr std::chrono::milliseconds kLostLineRetry{200};
// What the instrument waits after its port opens, before it serves: also after it is switched
// on.
constexpr std::chrono::milliseconds kPowerOnPause{100};

}  // namespace

Simulator::Simulator(EventSink& events, std::unique_ptr<RandomSource> random, Options options,
                     std::unique_ptr<RandomSource> faultRandom, EngineTime& time)
    : random_(std::move(random)),
      options_(options),
      time_(time),
      faults_(time, std::move(faultRandom)),
      events_(events, time),
      clock_(options.clockPeriod) {}

Simulator::Simulator(EventSink& events)
    : Simulator(events, std::make_unique<ClockSeededRandom>(), Options{}) {}

Simulator::~Simulator() {
    Close();
    {
        std::lock_guard lock(mu_);
        stopClock_ = true;
    }
    clockWake_.notify_all();
    if (clockThread_.joinable()) clockThread_.join();
}

void Simulator::Attach(std::unique_ptr<T_zqk_3907> link) {
    link->Serial = std::make_unique<FaultyPort>(std::move(link->Serial), faults_);
    // A reply that waits for the line does not hold back the news of what came in.
    link->Serial->SetStallNotice([this] {
        std::unique_lock lock(mu_);
        events_.Publish(lock);
    });
    bool off = false;
    {
        std::lock_guard lock(mu_);
        off = !poweredOn_;
    }
    // Outside the lock, as ApplyPower tells the port.
    if (off) link->Serial->SetLinesOn(false);
    std::lock_guard lock(mu_);
    Link = std::move(link);
    refreshDue_ = true;
    lineLost_ = false;
    stopPolling_ = false;
}

void Simulator::Open(std::unique_ptr<T_zqk_3907> link) {
    Close();
    Attach(std::move(link));
    pollThread_ = std::thread(&Simulator::PollLoop, this);
}

void Simulator::Close() {
    {
        std::lock_guard lock(mu_);
        if (!Link) return;
        stopPolling_ = true;
    }
    // Outside the lock: a port tells of the host under its own lock, and TellHost takes ours.
    // Link changes only on this thread.
    Link->Serial->Cancel();
    pollWake_.notify_all();
    if (pollThread_.joinable()) pollThread_.join();
    std::unique_ptr<T_zqk_3907> closing;
    {
        std::lock_guard lock(mu_);
        closing = std::move(Link);
    }
    pendingFrames_ = 0;
}

bool Simulator::IsOpen() const {
    std::lock_guard lock(mu_);
    return Link != nullptr;
}

void Simulator::SetClockOn(bool on) {
    {
        std::lock_guard lock(mu_);
        if (on && !clockOn_) clock_.Start(time_.Now());
        clockOn_ = on;
        if (on && !clockThread_.joinable()) clockThread_ = std::thread(&Simulator::ClockLoop, this);
        if (on && Instrument.Running && Link) Link->Serial->Wake();
    }
    clockWake_.notify_all();
}

bool Simulator::SendTestFrame() {
    std::lock_guard lock(mu_);
    if (!Link || !poweredOn_ || !powerWanted_) return false;
    ++pendingFrames_;
    Link->Serial->Wake();
    return true;
}

dev Simulator::Snapshot() const {
    std::lock_guard lock(mu_);
    return Instrument;
}

void Simulator::NoteChanges() {
    // A setting to the value it had changes nothing: one comparison, no field on its own.
    if (Instrument == told_) return;
    refreshDue_ = true;
    const bool runStarted = Instrument.Running && !told_.Running;
    for (const FieldInfo& field : Fields()) {
        if (!field.watched || field.same(Instrument, told_)) continue;
        events_.Note(event::Changed{std::string(field.name), field.text(Instrument)});
    }
    told_ = Instrument;
    // Between runs a tick does nothing, so the clock sleeps; the ticks that fell due meanwhile
    // are let pass, and the run's first second ends on the clock's next beat.
    if (runStarted && clockOn_) {
        clock_.SkipDue(time_.Now());
        clockWake_.notify_all();
        // A run's ticks are told with the poll steps' refreshes, as the instrument's are.
        if (Link) Link->Serial->Wake();
    }
}

void Simulator::NoteLineLost() {
    const bool lost = Link->Serial->LineLost();
    if (lost && !lineLost_) events_.Note(event::LineLost{Describe(*Link->Serial->Failure())});
    lineLost_ = lost;
}

void Simulator::NoteRefreshed() {
    // The consumers already show this state: a step that changed nothing wakes none of them.
    if (!refreshDue_) return;
    refreshDue_ = false;
    events_.Note<event::Refreshed>([&](event::Refreshed& e) { e.instrument = Instrument; });
}

void Simulator::PollStep() {
    ApplyPower();
    Step(0);
}

void Simulator::Step(int missed) {
    // The link changes only while no poll step runs.
    T_zqk_3907& link = *Link;
    const bool read = link.ReadLine(missed);
    std::unique_lock lock(mu_);
    if (link.TakeDroppedLine()) {
        events_.Note(event::LineDropped{"a line longer than " +
                                        std::to_string(T_zqk_3907::BufSize - 2) +
                                        " bytes came and was dropped"});
    }
    if (!read) {
        NoteLineLost();
        NoteRefreshed();
        return events_.Publish(lock);
    }
    lineLost_ = false;
    events_.Note<event::Received>([&](event::Received& e) {
        e.line = link.Line;
        e.logged = link.Line != kDebugAccessWord;
    });
    SplitWords(link.Line, Words);
    Replies& replies = replies_;
    replies.Clear();
    bool changed = false;
    try {
        changed = Interpret(Instrument, Words, *random_, replies);
    } catch (const ConvertError& error) {
        // The step ends here, as the instrument's own does: no replies, no refresh.
        events_.Note(event::Failed{ShownMessage(error.message())});
        return events_.Publish(lock);
    }
    if (changed) NoteChanges();
    if (faults_.Muted()) replies.Clear();
    const auto delay = replies.empty() ? std::chrono::milliseconds(0) : ReplyDelay();
    if (delay.count() > 0) {
        // What came in is told before the wait, not after it.
        events_.Publish(lock);
        if (!WaitBeforeReplies(delay)) return;
    } else {
        lock.unlock();
    }
    // The replies leave before the events that tell of them are handed on, and those go in one
    // batch: one wake of each consumer a step, none of them on the way of the reply.
    for (const std::string& reply : replies) link.SendLine(reply);
    lock.lock();
    for (const std::string& reply : replies) {
        events_.Note<event::Sent>([&](event::Sent& e) { e.line = reply; });
    }
    NoteRefreshed();
    events_.Publish(lock);
}

std::chrono::milliseconds Simulator::ReplyDelay() {
    auto delay = options_.replyDelay + faults_.ExtraDelay();
    if (options_.replyJitter.count() > 0) {
        delay += std::chrono::milliseconds(
            random_->Below(static_cast<std::int32_t>(options_.replyJitter.count()) + 1));
    }
    return delay;
}

bool Simulator::WaitBeforeReplies(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    time_.WaitUntil(lock, pollWake_, time_.Now() + delay, [&] { return stopPolling_; });
    return !stopPolling_;
}

void Simulator::SendPendingFrames() {
    for (; pendingFrames_ > 0; --pendingFrames_) Link->SendTestFrame();
}

bool Simulator::ClockTick() {
    std::unique_lock lock(mu_);
    const bool advanced = TickLocked();
    events_.Publish(lock);
    return advanced;
}

bool Simulator::TickLocked() {
    const bool advanced = zqk::ClockTick(Instrument, *random_);
    if (advanced) {
        NoteChanges();
        events_.Note(event::Ticked{Instrument});
    }
    return advanced;
}

bool Simulator::SetField(const FieldInfo& field, std::string_view value) {
    std::unique_lock lock(mu_);
    if (!field.set(Instrument, value)) return false;
    NoteChanges();
    NoteRefreshed();
    events_.Publish(lock);
    return true;
}

void Simulator::ReportControl(const std::string& command, bool scenario) {
    std::unique_lock lock(mu_);
    events_.Note(event::Controlled{command, scenario});
    events_.Publish(lock);
}

void Simulator::ResetLocked() {
    Instrument = dev{};
    random_->Restart();
    faults_.Clear();
    NoteChanges();
    NoteRefreshed();
}

void Simulator::Reset() {
    std::unique_lock lock(mu_);
    ResetLocked();
    events_.Publish(lock);
}

void Simulator::SetPower(bool on) {
    std::unique_lock lock(mu_);
    if (on == powerWanted_) return events_.Publish(lock);
    powerWanted_ = on;
    // Off, nothing more crosses the line from now on.
    if (!on) faults_.SetSwitchedOff(true);
    // Off and on again before the poll loop came to the off: it carries out both.
    if (on && poweredOn_) cycleDue_ = true;
    ResetLocked();
    if (Link) {
        Link->Serial->Wake();
    } else {
        // No port to tell, no pause to keep: a port opened later finds it so.
        poweredOn_ = on;
        cycleDue_ = false;
        faults_.SetSwitchedOff(!on);
        events_.Note(event::Powered{on});
    }
    events_.Publish(lock);
}

bool Simulator::PoweredOn() const {
    std::lock_guard lock(mu_);
    return poweredOn_ && powerWanted_;
}

void Simulator::ApplyPower() {
    std::unique_lock lock(mu_);
    // Outside the lock, the port's lines: it tells of its host under its own lock, and TellHost
    // takes ours.
    if (cycleDue_ || (poweredOn_ && !powerWanted_)) {
        cycleDue_ = false;
        poweredOn_ = false;
        lock.unlock();
        Link->Serial->SetLinesOn(false);
        lock.lock();
        events_.Note(event::Powered{false});
        events_.Publish(lock);
        lock.lock();
    }
    if (poweredOn_ || !powerWanted_) return;
    time_.WaitUntil(lock, pollWake_, time_.Now() + kPowerOnPause,
                    [&] { return stopPolling_ || !powerWanted_; });
    if (stopPolling_ || !powerWanted_) return;
    poweredOn_ = true;
    lock.unlock();
    // What the host sent while it was off never reached it: what the port still holds of that
    // goes, as the dead line's Read throws it away.
    Link->Serial->Read(0);
    faults_.SetSwitchedOff(false);
    Link->Serial->SetLinesOn(true);
    lock.lock();
    events_.Note(event::Powered{true});
    events_.Publish(lock);
}

void Simulator::RunDueTicks() {
    std::unique_lock lock(mu_);
    if (clockOn_ && Instrument.Running) {
        for (int due = clock_.TakeDue(time_.Now()); due > 0; --due) TickLocked();
    }
    events_.Publish(lock);
}

void Simulator::TellHost(const HostNews& news) {
    std::unique_lock lock(mu_);
    // Said as the program's other notices are.
    if (news.kind == HostNews::Kind::Notice)
        events_.Note(event::Noted{news.text});
    else
        events_.Note(event::Host{news});
    events_.Publish(lock);
}

void Simulator::PollLoop() {
    auto began = time_.Now();
    int missed = 0;
    for (;;) {
        // Before the step, which may wait a line's time-out: a change of power asked for while
        // the loop slept comes at once.
        ApplyPower();
        Step(missed);
        SendPendingFrames();
        std::unique_lock lock(mu_);
        if (stopPolling_) return;
        // Like a timer: the next step is due one interval after the last began, or at once
        // when that has passed.
        const auto now = time_.Now();
        auto nextStep = std::max(began + options_.pollInterval, now);
        if (lineLost_) nextStep = std::max(nextStep, now + kLostLineRetry);
        began = nextStep;
        missed = 0;
        // Steps that find the host silent change nothing between runs, while nothing waits to
        // be told or sent: the loop sleeps until the host speaks instead of running them.
        const bool quiet = !lineLost_ && pendingFrames_ == 0 && !(clockOn_ && Instrument.Running) &&
                           !refreshDue_ && powerWanted_ == poweredOn_ && !cycleDue_;
        if (quiet) {
            const auto passed = AwaitHost(lock, began);
            if (!passed) return;
            missed = *passed;
            continue;
        }
        // A wait that is over before it starts still arms a timer in the kernel; skip it.
        if (nextStep > now) {
            time_.WaitUntil(lock, pollWake_, nextStep, [&] { return stopPolling_; });
        }
        if (stopPolling_) return;
        began = time_.Now();
    }
}

std::optional<int> Simulator::AwaitHost(std::unique_lock<std::mutex>& lock,
                                        EngineTime::Clock::time_point& began) {
    using std::chrono::milliseconds;
    const milliseconds byteWait{T_zqk_3907::ByteTimeoutMs};
    const milliseconds lineWait = byteWait * T_zqk_3907::MissesPerLine;
    const auto stepDue = began;
    lock.unlock();
    Link->Serial->WaitForInput();
    lock.lock();
    if (stopPolling_) return std::nullopt;
    const auto now = time_.Now();
    if (now >= stepDue) {
        // The steps went on meanwhile, each a line's time-out and the pause after it: the
        // host's bytes fall into one of them as they would have on the instrument.
        const auto cycle = std::max<EngineTime::Clock::duration>(lineWait, options_.pollInterval);
        const auto into = (now - stepDue) % cycle;
        if (into < lineWait) {
            began = now - into;
            return static_cast<int>(into / byteWait);
        }
        began = now + (cycle - into);
    }
    // In the pause before a step: it begins on time, or when the wait ends late, all its
    // waits to come.
    if (began > now) {
        time_.WaitUntil(lock, pollWake_, began, [&] { return stopPolling_; });
        began = time_.Now();
    }
    if (stopPolling_) return std::nullopt;
    return 0;
}

void Simulator::ClockLoop() {
    std::unique_lock lock(mu_);
    while (!stopClock_) {
        if (!clockOn_ || !Instrument.Running) {
            clockWake_.wait(lock, [&] { return stopClock_ || (clockOn_ && Instrument.Running); });
            continue;
        }
        time_.WaitUntil(lock, clockWake_, clock_.NextDue(),
                        [&] { return stopClock_ || !clockOn_; });
        if (stopClock_ || !clockOn_) continue;
        // Ticks run under the lock, so none comes after the clock is switched off.
        for (int due = clock_.TakeDue(time_.Now()); due > 0; --due) TickLocked();
        events_.Publish(lock);
        lock.lock();
    }
}

}  // namespace zqk
