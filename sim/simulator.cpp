#include "simulator.hpp"

#include <utility>

namespace zqk {

Simulator::Simulator(EventSink& events, std::unique_ptr<RandomSource> random, Options options,
                     std::unique_ptr<RandomSource> faultRandom, EngineTime& time)
    : random_(std::move(random)),
      time_(time),
      faults_(time, std::move(faultRandom)),
      events_(events, time),
      side_(events_, faults_, *random_, options) {}

Simulator::Simulator(EventSink& events)
    : Simulator(events, std::make_unique<ClockSeededRandom>(), Options{}) {}

Simulator::~Simulator() {
    Close();
    StopDriver();
}

void Simulator::Drive() {
    if (!driving_ || driver_) return;
    driver_ = serving_ ? std::make_unique<LineDriver>(*this, Link->Port(), time_)
                       : std::make_unique<LineDriver>(*this, time_);
    driver_->Start();
}

void Simulator::StopDriver() {
    std::unique_ptr<LineDriver> driver;
    {
        std::lock_guard lock(mu_);
        driver = std::move(driver_);
    }
    if (driver) driver->Stop();
}

void Simulator::Poke() {
    ++pokes_;
    wake_.notify_all();
    if (driver_) {
        driver_->Poke();
    } else if (Link) {
        Link->Wake();
    }
}

void Simulator::WakeIfDue() {
    if (side_.TakeWake()) Poke();
}

void Simulator::Attach(std::unique_ptr<T_zqk_3907> link) {
    // A reply that waits for the line does not hold back the news of what came in.
    link->SetStallNotice([this] {
        std::unique_lock lock(mu_);
        events_.Publish(lock);
    });
    bool off = false;
    {
        std::lock_guard lock(mu_);
        off = !side_.PoweredOn();
    }
    // Outside the lock, as the line's runs tell the port.
    if (off) link->SetLinesOn(false);
    std::lock_guard lock(mu_);
    Link = std::move(link);
    side_.Attach(Link.get(), time_.Now());
    waited_.reset();
    stopPolling_ = false;
}

void Simulator::Open(std::unique_ptr<T_zqk_3907> link) {
    Close();
    // The clock's driver, if it ran, gives way to the line's.
    StopDriver();
    Attach(std::move(link));
    std::lock_guard lock(mu_);
    serving_ = true;
    driving_ = true;
    Drive();
}

void Simulator::Close() {
    {
        std::lock_guard lock(mu_);
        if (!Link) return;
        stopPolling_ = true;
        ++pokes_;
    }
    // Outside the lock: a port tells of the host under its own lock, and TellHost takes ours.
    // Link changes only on this thread. A PollStep that waits for the line ends.
    Link->Cancel();
    wake_.notify_all();
    StopDriver();
    std::unique_ptr<T_zqk_3907> closing;
    // Replies that left before the line's run saw the close are told, before the end.
    // Outside the lock, as the port takes its own.
    const bool out = !Link->Port().Waits().holding;
    {
        std::unique_lock lock(mu_);
        if (out) side_.TellSent();
        events_.Publish(lock);
    }
    // A switch-off asked for and answered that the line had not come to yet is carried out, so
    // that the end comes after it, as the one who asked was told.
    FinishSwitchOff();
    std::lock_guard lock(mu_);
    side_.Attach(nullptr, time_.Now());
    side_.DropTestFrames();
    closing = std::move(Link);
    serving_ = false;
    // The clock goes on alone.
    Drive();
}

void Simulator::FinishSwitchOff() {
    std::unique_lock lock(mu_);
    if (!side_.TakeSwitchOff()) return;
    lock.unlock();
    Link->SetLinesOn(false);
    lock.lock();
    side_.SwitchedOff();
    events_.Publish(lock);
}

bool Simulator::IsOpen() const {
    std::lock_guard lock(mu_);
    return Link != nullptr;
}

void Simulator::SetClockOn(bool on) {
    std::lock_guard lock(mu_);
    side_.SetClockOn(on, time_.Now());
    if (on) {
        driving_ = true;
        Drive();
    }
    // The clock's own waits take it up; a run's ticks come into the line's.
    Poke();
    WakeIfDue();
}

bool Simulator::SendTestFrame() {
    std::lock_guard lock(mu_);
    const bool queued = side_.QueueTestFrame();
    WakeIfDue();
    return queued;
}

dev Simulator::Snapshot() const {
    std::lock_guard lock(mu_);
    return side_.Instrument();
}

bool Simulator::ClockTick() {
    std::unique_lock lock(mu_);
    const bool advanced = side_.ClockTick(time_.Now());
    WakeIfDue();
    events_.Publish(lock);
    return advanced;
}

bool Simulator::SetField(const FieldInfo& field, std::string_view value) {
    std::unique_lock lock(mu_);
    const bool set = side_.SetField(field, value, time_.Now());
    WakeIfDue();
    events_.Publish(lock);
    return set;
}

void Simulator::ReportControl(const std::string& command, bool scenario) {
    std::unique_lock lock(mu_);
    events_.Note(event::Controlled{command, scenario});
    events_.Publish(lock);
}

void Simulator::Reset() {
    std::unique_lock lock(mu_);
    side_.Reset(time_.Now());
    WakeIfDue();
    events_.Publish(lock);
}

void Simulator::SetPower(bool on) {
    std::unique_lock lock(mu_);
    side_.SetPower(on, time_.Now());
    WakeIfDue();
    events_.Publish(lock);
}

bool Simulator::PoweredOn() const {
    std::lock_guard lock(mu_);
    return side_.PoweredOn();
}

void Simulator::RunDueTicks() {
    std::unique_lock lock(mu_);
    side_.RunDueTicks(time_.Now());
    WakeIfDue();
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

}  // namespace zqk
