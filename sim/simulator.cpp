#include "simulator.hpp"

#include <algorithm>
#include <utility>

namespace zqk {

class Simulator::TickWakes final : public ReadWakes {
  public:
    explicit TickWakes(Simulator& simulator) : simulator_(simulator) {}

    LineClock::Clock::time_point Next() override {
        std::lock_guard lock(simulator_.mu_);
        return simulator_.Ticking() ? simulator_.clock_.NextDue()
                                    : LineClock::Clock::time_point::max();
    }
    void Due() override { simulator_.RunDueTicks(); }

  private:
    Simulator& simulator_;
};

Simulator::Simulator(EventSink& events, std::unique_ptr<RandomSource> random, Options options,
                     std::unique_ptr<RandomSource> faultRandom, EngineTime& time)
    : random_(std::move(random)),
      options_(options),
      timer_(options.pollInterval),
      time_(time),
      faults_(time, std::move(faultRandom)),
      events_(events, time),
      clock_(options.clockPeriod),
      tickWakes_(std::make_unique<TickWakes>(*this)) {}

Simulator::Simulator(EventSink& events)
    : Simulator(events, std::make_unique<ClockSeededRandom>(), Options{}) {}

Simulator::~Simulator() {
    Close();
    {
        std::lock_guard lock(mu_);
        stopEngine_ = true;
    }
    wake_.notify_all();
    if (engine_.joinable()) engine_.join();
}

void Simulator::StartEngine() {
    if (!engine_.joinable()) engine_ = std::thread(&Simulator::Run, this);
}

void Simulator::Attach(std::unique_ptr<T_zqk_3907> link) {
    link->SetClock(time_);
    // A reply that waits for the line does not hold back the news of what came in.
    link->SetStallNotice([this] {
        std::unique_lock lock(mu_);
        events_.Publish(lock);
    });
    bool off = false;
    {
        std::lock_guard lock(mu_);
        off = !poweredOn_;
    }
    // Outside the lock, as ApplyPower tells the port.
    if (off) link->SetLinesOn(false);
    std::lock_guard lock(mu_);
    Link = std::move(link);
    refreshDue_ = true;
    lineLost_ = false;
    stopPolling_ = false;
}

void Simulator::Open(std::unique_ptr<T_zqk_3907> link) {
    Close();
    Attach(std::move(link));
    {
        std::lock_guard lock(mu_);
        serving_ = true;
        StartEngine();
    }
    wake_.notify_all();
}

void Simulator::Close() {
    {
        std::lock_guard lock(mu_);
        if (!Link) return;
        stopPolling_ = true;
    }
    // Outside the lock: a port tells of the host under its own lock, and TellHost takes ours.
    // Link changes only on this thread.
    Link->Cancel();
    wake_.notify_all();
    std::unique_ptr<T_zqk_3907> closing;
    {
        std::unique_lock lock(mu_);
        served_.wait(lock, [&] { return !serving_; });
    }
    // A switch-off asked for and answered that the loop had not come to yet is carried out, so
    // that the end comes after it, as the one who asked was told.
    ApplyPower();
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
        if (on) StartEngine();
        if (on && Instrument.Running && Link) Link->Wake();
    }
    wake_.notify_all();
}

bool Simulator::SendTestFrame() {
    std::lock_guard lock(mu_);
    if (!Link || !poweredOn_ || !powerWanted_) return false;
    ++pendingFrames_;
    Link->Wake();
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
        wake_.notify_all();
        // A run's ticks are told with the poll steps' refreshes, as the instrument's are.
        if (Link) Link->Wake();
    }
}

void Simulator::NoteLineLost() {
    const bool lost = Link->LineLost();
    if (lost && !lineLost_) events_.Note(event::LineLost{Describe(*Link->Failure())});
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
        Link->Wake();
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

void Simulator::RunTicksLocked(std::unique_lock<std::mutex>& lock) {
    if (!Ticking()) return;
    int due = clock_.TakeDue(time_.Now());
    if (due == 0) return;
    for (; due > 0; --due) TickLocked();
    events_.Publish(lock);
    lock.lock();
}

void Simulator::WaitTicking(std::unique_lock<std::mutex>& lock,
                            EngineTime::Clock::time_point deadline,
                            const std::function<bool()>& done) {
    while (!done()) {
        const bool ticking = Ticking();
        const auto until = ticking ? std::min(deadline, clock_.NextDue()) : deadline;
        // A clock switched on, or a run begun, meanwhile brings its ticks into the wait.
        time_.WaitUntil(lock, wake_, until, [&] { return done() || Ticking() != ticking; });
        RunTicksLocked(lock);
        if (time_.Now() >= deadline) return;
    }
}

void Simulator::Run() {
    std::unique_lock lock(mu_);
    while (!stopEngine_) {
        if (serving_) {
            lock.unlock();
            PollLoop();
            lock.lock();
            serving_ = false;
            served_.notify_all();
            continue;
        }
        // No line to serve: the clock alone, asleep between runs.
        if (!Ticking()) {
            wake_.wait(lock, [&] { return stopEngine_ || serving_ || Ticking(); });
            continue;
        }
        time_.WaitUntil(lock, wake_, clock_.NextDue(),
                        [&] { return stopEngine_ || serving_ || !clockOn_; });
        if (stopEngine_ || serving_ || !clockOn_) continue;
        // Ticks run under the lock, so none comes after the clock is switched off.
        for (int due = clock_.TakeDue(time_.Now()); due > 0; --due) TickLocked();
        events_.Publish(lock);
        lock.lock();
    }
}

}  // namespace zqk
