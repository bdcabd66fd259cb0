// The poll loop: its steps, their timing as the instrument's timer keeps it, and the changes of
// power it carries out.
#include "interpreter.hpp"
#include "simulator.hpp"

namespace zqk {

namespace {

// What the instrument waits after its port opens, before it serves: also after it is switched
// on.
constexpr std::chrono::milliseconds kPowerOnPause{100};

}  // namespace

void Simulator::PollStep() {
    ApplyPower();
    Step(0);
}

void Simulator::Step(int missed) {
    // The link changes only while no poll step runs.
    T_zqk_3907& link = *Link;
    const bool read = link.ReadLine(missed, tickWakes_.get());
    std::unique_lock lock(mu_);
    // The ticks that fell due while the line came, and were not yet run, come before it.
    RunTicksLocked(lock);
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
    WaitTicking(lock, time_.Now() + delay, [&] { return stopPolling_; });
    return !stopPolling_;
}

void Simulator::SendPendingFrames() {
    for (; pendingFrames_ > 0; --pendingFrames_) Link->SendTestFrame();
}

void Simulator::ApplyPower() {
    std::unique_lock lock(mu_);
    // Outside the lock, the port's lines: it tells of its host under its own lock, and TellHost
    // takes ours.
    if (cycleDue_ || (poweredOn_ && !powerWanted_)) {
        cycleDue_ = false;
        poweredOn_ = false;
        lock.unlock();
        Link->SetLinesOn(false);
        lock.lock();
        events_.Note(event::Powered{false});
        events_.Publish(lock);
        lock.lock();
    }
    if (poweredOn_ || !powerWanted_) return;
    WaitTicking(lock, time_.Now() + kPowerOnPause, [&] { return stopPolling_ || !powerWanted_; });
    if (stopPolling_ || !powerWanted_) return;
    poweredOn_ = true;
    lock.unlock();
    // What the host sent while it was off never reached it: what the port still holds of that
    // goes, as the dead line's Read throws it away.
    Link->Look();
    faults_.SetSwitchedOff(false);
    Link->SetLinesOn(true);
    lock.lock();
    events_.Note(event::Powered{true});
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
        const auto nextStep = timer_.NextStep(began, now, lineLost_);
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
            WaitTicking(lock, nextStep, [&] { return stopPolling_; });
        }
        if (stopPolling_) return;
        began = time_.Now();
    }
}

std::optional<int> Simulator::AwaitHost(std::unique_lock<std::mutex>& lock,
                                        EngineTime::Clock::time_point& began) {
    lock.unlock();
    Link->WaitForInput();
    lock.lock();
    if (stopPolling_) return std::nullopt;
    const auto now = time_.Now();
    const PollTimer::Landing landing = timer_.Land(began, now);
    began = landing.began;
    // In the pause before a step: it begins on time, or when the wait ends late, all its
    // waits to come.
    if (began > now) {
        WaitTicking(lock, began, [&] { return stopPolling_; });
        began = time_.Now();
    }
    if (stopPolling_) return std::nullopt;
    return landing.missed;
}

}  // namespace zqk
