#include "simulator.hpp"

#include <vector>

#include "interpreter.hpp"

namespace zqk {

namespace {

// Between read attempts on a line that has gone away, so that the loop does not spin.
constexpr std::chrono::milliseconds kLostLineRetry{200};

}  // namespace

Simulator::Simulator(SimulatorEvents& events, std::unique_ptr<RandomSource> random, Options options)
    : events_(events), random_(std::move(random)), options_(options), clock_(options.clockPeriod) {}

Simulator::Simulator(SimulatorEvents& events)
    : Simulator(events, std::make_unique<ClockSeededRandom>(), Options{}) {}

Simulator::~Simulator() {
    Close();
    {
        std::lock_guard lock(mu_);
        stopClock_ = true;
    }
    wake_.notify_all();
    if (clockThread_.joinable()) clockThread_.join();
}

void Simulator::Attach(std::unique_ptr<T_zqk_3907> link) {
    std::lock_guard lock(mu_);
    Link = std::move(link);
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
        Link->Serial->Cancel();
    }
    wake_.notify_all();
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
        if (on && !clockOn_) clock_.Start(MeasurementClock::Clock::now());
        clockOn_ = on;
        if (on && !clockThread_.joinable()) clockThread_ = std::thread(&Simulator::ClockLoop, this);
    }
    wake_.notify_all();
}

void Simulator::SendTestFrame() {
    if (IsOpen()) ++pendingFrames_;
}

dev Simulator::Snapshot() const {
    std::lock_guard lock(mu_);
    return Instrument;
}

void Simulator::ReportChanges(const dev& before) {
    for (const FieldInfo& field : Fields()) {
        if (!field.watched) continue;
        std::string now = field.text(Instrument);
        if (now != field.text(before)) events_.Changed(field.name, now);
    }
}

void Simulator::PollStep() {
    if (!Link->ReadLine()) {
        bool lost = Link->Serial->LineLost();
        std::lock_guard lock(mu_);
        if (lost && !lineLost_) {
            events_.LineLost(Link->PortName + ": the line went away (" +
                             ErrorMessage(Link->Serial->LastError()) + ")");
        }
        lineLost_ = lost;
        events_.Refreshed(Instrument);
        return;
    }
    std::vector<std::string> replies;
    {
        std::lock_guard lock(mu_);
        lineLost_ = false;
        if (CutNow()) return;
        events_.LineRead(Link->Line);
        if (Link->Line != kDebugAccessWord) events_.Received(Link->Line);
        const dev before = Instrument;
        try {
            replies = Interpret(Instrument, Link->Words, *random_);
        } catch (const ConvertError& error) {
            // The step ends here, as the instrument's own does: no replies, no refresh.
            events_.Failed(ShownMessage(error.what()));
            return;
        }
        ReportChanges(before);
        if (muted_) replies.clear();
    }
    if (!replies.empty() && !DelayReplies()) return;
    for (std::string& reply : replies) {
        {
            std::lock_guard lock(mu_);
            if (CutNow()) break;
            reply = Outgoing(std::move(reply));
        }
        Link->SendLine(reply);
        events_.Sent(reply);
    }
    std::lock_guard lock(mu_);
    events_.Refreshed(Instrument);
}

bool Simulator::CutNow() const {
    return MeasurementClock::Clock::now() < cutUntil_;
}

std::string Simulator::Outgoing(std::string reply) {
    if (garbleLeft_ == 0) return reply;
    --garbleLeft_;
    // An empty reply has no byte to garble; it still uses up one of the count.
    if (reply.empty()) return reply;
    auto at = static_cast<std::size_t>(random_->Below(static_cast<std::int32_t>(reply.size())));
    reply[at] = static_cast<char>(reply[at] ^ (1 << random_->Below(7)));
    return reply;
}

bool Simulator::DelayReplies() {
    std::unique_lock lock(mu_);
    auto delay = options_.replyDelay + extraDelay_;
    if (options_.replyJitter.count() > 0) {
        delay += std::chrono::milliseconds(
            random_->Below(static_cast<std::int32_t>(options_.replyJitter.count()) + 1));
    }
    if (delay.count() == 0) return true;
    return !wake_.wait_for(lock, delay, [&] { return stopPolling_; });
}

bool Simulator::ClockTick() {
    std::lock_guard lock(mu_);
    return TickLocked();
}

bool Simulator::TickLocked() {
    const dev before = Instrument;
    bool advanced = zqk::ClockTick(Instrument, *random_);
    if (advanced) {
        ReportChanges(before);
        events_.Ticked(Instrument);
    }
    return advanced;
}

bool Simulator::SetField(const FieldInfo& field, std::string_view value) {
    std::lock_guard lock(mu_);
    const dev before = Instrument;
    if (!field.set(Instrument, value)) return false;
    ReportChanges(before);
    events_.Refreshed(Instrument);
    return true;
}

void Simulator::SetMuted(bool muted) {
    std::lock_guard lock(mu_);
    muted_ = muted;
}

void Simulator::SetExtraDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    extraDelay_ = delay;
}

void Simulator::Garble(int n) {
    std::lock_guard lock(mu_);
    garbleLeft_ = n;
}

void Simulator::Cut(std::chrono::milliseconds duration) {
    std::lock_guard lock(mu_);
    cutUntil_ = MeasurementClock::Clock::now() + duration;
}

void Simulator::ReportControl(const std::string& command) {
    std::lock_guard lock(mu_);
    events_.Controlled(command);
}

void Simulator::PollLoop() {
    using Clock = std::chrono::steady_clock;
    auto nextStep = Clock::now();
    for (;;) {
        PollStep();
        for (; pendingFrames_ > 0; --pendingFrames_) {
            if (std::lock_guard lock(mu_); CutNow()) continue;
            Link->SendTestFrame();
        }
        std::unique_lock lock(mu_);
        // Like a timer: the next step is due one interval after the last began, or at once
        // when that has passed.
        const auto now = Clock::now();
        nextStep = std::max(nextStep + options_.pollInterval, now);
        if (lineLost_) nextStep = std::max(nextStep, now + kLostLineRetry);
        if (stopPolling_) return;
        // A wait that is over before it starts still arms a timer in the kernel; skip it.
        if (nextStep > now && wake_.wait_until(lock, nextStep, [&] { return stopPolling_; }))
            return;
    }
}

void Simulator::ClockLoop() {
    std::unique_lock lock(mu_);
    while (!stopClock_) {
        if (!clockOn_) {
            wake_.wait(lock, [&] { return stopClock_ || clockOn_; });
            continue;
        }
        wake_.wait_until(lock, clock_.NextDue(), [&] { return stopClock_ || !clockOn_; });
        if (stopClock_ || !clockOn_) continue;
        // Ticks run under the lock, so none comes after the clock is switched off.
        for (int due = clock_.TakeDue(MeasurementClock::Clock::now()); due > 0; --due) TickLocked();
    }
}

}  // namespace zqk
