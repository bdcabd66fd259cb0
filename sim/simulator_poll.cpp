// The line's runs: the side fed what the port holds, its acts carried out on the port; and
// PollStep's waits between them, for callers that run the steps themselves.
#include <algorithm>

#include "simulator.hpp"

namespace zqk {

LineWork::Wait Simulator::Run() {
    {
        std::unique_lock lock(mu_);
        if (!serving_ || stopPolling_) {
            const Wait wait = side_.RunClock(time_.Now());
            events_.Publish(lock);
            return wait;
        }
    }
    return RunLine();
}

LineWork::Wait Simulator::RunLine() {
    // The link changes only while no run runs.
    T_zqk_3907& link = *Link;
    InstrumentSide::Input in;
    // The side waits behind a send the line holds up, as behind one that waited for the line:
    // a run for something else (a poke, a tick) finds it still sending.
    if (sending_ && link.Port().Waits().holding) return {Clock::time_point::max(), false};
    std::unique_lock lock(mu_);
    // Right after a send that the line held up, the side goes on as it would have then.
    bool look = side_.WantsInput() && !std::exchange(sending_, false);
    for (;;) {
        if (stopPolling_) {
            events_.Publish(lock);
            return {Clock::time_point::max(), false};
        }
        if (look || waited_) {
            // Outside the lock: a port tells of the host under its own lock, and TellHost takes
            // ours.
            lock.unlock();
            // What the last wait found, or a look at the port that does not wait.
            in.chunk = waited_ ? *waited_ : link.Read(0);
            in.looked = true;
            in.waitRanOut = waited_ && waited_->status == Chunk::Status::TimedOut;
            in.session = link.Session();
            if (!in.chunk.HasBytes()) in.failure = link.Failure();
            waited_.reset();
            lock.lock();
        }
        lineSeen_ = pokes_;
        const InstrumentSide::Output out = side_.Run(time_.Now(), in);
        in = {};
        look = false;
        // A run begun by the line brings its ticks into every wait.
        WakeIfDue();
        // The replies leave before the events that tell of them are handed on, and those go
        // with what came in, in one batch: one wake of each consumer a step, none of them on the
        // way of the reply (a send that stalls tells what came in at once).
        if (out.act == InstrumentSide::Act::Send) {
            lock.unlock();
        } else {
            events_.Publish(lock);
        }
        if (out.consumed > 0) link.Consume(out.consumed);
        switch (out.act) {
            case InstrumentSide::Act::Wait:
                // What the port holds already comes with no wait.
                if (out.look && link.HasBufferedBytes()) {
                    look = true;
                    break;
                }
                return out.wait;
            case InstrumentSide::Act::LinesOff:
                link.SetLinesOn(false);
                break;
            case InstrumentSide::Act::PowerOn:
                // What the host sent while it was off never reached it: what the port still holds
                // of that goes, as the dead line's Read throws it away.
                link.Look();
                faults_.SetSwitchedOff(false);
                link.SetLinesOn(true);
                break;
            case InstrumentSide::Act::Send:
                for (const std::string& reply : side_.ToSend()) link.SendLine(reply);
                break;
            case InstrumentSide::Act::Frames:
                for (int n = 0; n < out.frames; ++n) link.SendTestFrame();
                break;
        }
        // What the line has not taken yet is written as it takes it; the side goes on once it is
        // out, as it would after a send that waited for the line.
        if (link.Port().Waits().holding) {
            lock.lock();
            sending_ = true;
            // What came in is told now, as a send that stalls tells it, not once the line has
            // taken the reply.
            events_.Publish(lock);
            return {Clock::time_point::max(), false};
        }
        lock.lock();
    }
}

void Simulator::Await(std::unique_lock<std::mutex>& lock, const Wait& wait, std::uint64_t seen) {
    if (wait.input) {
        T_zqk_3907& link = *Link;
        lock.unlock();
        if (wait.until == Clock::time_point::max()) {
            // A silent line costs no wake-ups.
            link.WaitForInput();
        } else {
            // Rounded up, so that the wait does not end just short of its time.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(wait.until - time_.Now()).count();
            waited_ = link.Read(static_cast<int>(std::max<decltype(left)>(left, 0)));
        }
        lock.lock();
        return;
    }
    const auto poked = [&] { return pokes_ != seen || stopPolling_; };
    if (wait.until == Clock::time_point::max()) {
        wake_.wait(lock, poked);
    } else {
        time_.WaitUntil(lock, wake_, wait.until, poked);
    }
}

void Simulator::PollStep() {
    std::unique_lock lock(mu_);
    side_.BeginStep(time_.Now());
    waited_.reset();
    for (;;) {
        lock.unlock();
        const Wait wait = RunLine();
        lock.lock();
        if (side_.StepDone() || stopPolling_) return;
        Await(lock, wait, lineSeen_);
    }
}

}  // namespace zqk
