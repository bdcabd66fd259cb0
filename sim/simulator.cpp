#include "simulator.hpp"

#include <utility>

namespace zqk {

Simulator::Simulator(EventSink& events, std::unique_ptr<RandomSource> random, Options options,
                     std::unique_ptr<RandomSource> faultRandom, EngineTime& time)
    : random_(std::move(random)),
      options_(options),
      timer_(options.pollInterval),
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
    link->SetClock(time_);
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
