#include "line_driver.hpp"

#include <algorithm>

namespace zqk {

LineDriver::LineDriver(LineWork& work, SerialPort& port, const LineClock& clock)
    : work_(work),
      port_(&port),
      clock_(clock),
      due_(std::make_shared<Due>()),
      timer_(share_.Context()) {
    due_->driver = this;
}

LineDriver::LineDriver(LineWork& work, const LineClock& clock)
    : work_(work),
      port_(nullptr),
      clock_(clock),
      due_(std::make_shared<Due>()),
      timer_(share_.Context()) {
    due_->driver = this;
}

LineDriver::~LineDriver() {
    Stop();
}

void LineDriver::Start() {
    std::lock_guard lock(mu_);
    if (stopping_ || std::exchange(started_, true)) return;
    share_.Post([this] { Look(Cause::Start); });
}

void LineDriver::Poke() {
    std::lock_guard lock(mu_);
    // Under the lock: no post is made once Stop has begun to finish the share.
    if (stopping_ || poked_.exchange(true, std::memory_order_acq_rel)) return;
    share_.Post([this] { Look(Cause::Poke); });
}

void LineDriver::Stop() {
    {
        std::lock_guard lock(mu_);
        if (std::exchange(stopping_, true)) return;
    }
    {
        std::lock_guard lock(due_->mu);
        due_->driver = nullptr;
    }
    share_.Finish([this] {
        stopped_ = true;
        timer_.cancel();
        for (Slot& slot : slots_) slot.watch.reset();
    });
}

void LineDriver::Look(Cause cause) {
    if (stopped_) return;
    const bool poked = cause == Cause::Start || cause == Cause::Poke;
    // A poke from now on brings another run, after this one.
    if (cause == Cause::Poke) poked_.store(false, std::memory_order_release);
    if (cause == Cause::Time) armedFor_ = LineWork::Clock::time_point::max();
    if (cause == Cause::Readable) readable_ = true;
    // What the port's waits found, or what fell due, first: the work then reads what it brought.
    PortWaits waits = Serve();
    const bool input = wait_.input && (readable_ || waits.ready);
    // What the port held is out now.
    const bool sent = std::exchange(holding_, waits.holding) && !waits.holding;
    if (cause == Cause::Again) again_ = false;
    if (poked || input || sent || clock_.Now() >= wait_.until) {
        // The waits go on during the run, so that input that comes meanwhile is not missed.
        readable_ = false;
        Arm(true);
        wait_ = work_.Run();
        waits = Follow();
        holding_ = waits.holding;
        // What the port gives at once is read by a run of its own, after the other lines' work.
        if (wait_.input && (readable_ || waits.ready) && !std::exchange(again_, true))
            share_.Post([this] { Look(Cause::Again); });
    }
    // A wait for input that came while the work did not want it is left until it does, so that
    // the handle's readiness does not bring runs that read nothing.
    Arm(!readable_);
    SetTimer(std::min(wait_.until, waits.due));
}

PortWaits LineDriver::Serve() {
    if (port_) port_->Serve();
    return Follow();
}

PortWaits LineDriver::Follow() {
    if (!port_) return {};
    const PortWaits waits = port_->Waits();
    Follow(waits);
    return waits;
}

void LineDriver::Follow(const PortWaits& waits) {
    const bool renewed = waits.epoch != epoch_;
    epoch_ = waits.epoch;
    // One watch a handle, as the system's poller takes each once: the writable one shares the
    // slot of a readable one that it is.
    WaitHandle handles[] = {waits.readable[0], waits.readable[1], kNoWaitHandle};
    std::size_t writeSlot = slots_.size();
    for (std::size_t i = 0; i < 2 && waits.writable != kNoWaitHandle; ++i) {
        if (handles[i] == waits.writable) writeSlot = i;
    }
    if (waits.writable != kNoWaitHandle && writeSlot == slots_.size()) {
        handles[2] = waits.writable;
        writeSlot = 2;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.handle != handles[i] || renewed) {
            // Released first: a handle closed and opened anew may come back with the same
            // number.
            slot.watch.reset();
            slot.reading = slot.writing = false;
            ++slot.serial;
            slot.handle = handles[i];
            if (slot.handle != kNoWaitHandle) {
                slot.watch = MakeWatch(share_.Context(), slot.handle);
                // What came before the wait began is seen by no wait: a run looks.
                if (i < 2) readable_ = true;
            }
        }
        slot.read = i < 2 && slot.handle != kNoWaitHandle;
        slot.write = i == writeSlot;
    }
}

void LineDriver::Arm(bool reads) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        if (!slot.watch) continue;
        if (reads && slot.read && !slot.reading) {
            slot.reading = true;
            Await(i, false);
        }
        if (slot.write && !slot.writing) {
            slot.writing = true;
            Await(i, true);
        }
    }
}

void LineDriver::Ended(std::size_t slot, bool write, std::uint64_t serial,
                       boost::system::error_code ec) {
    // A watch ended or replaced since: its wait is nothing to this one's.
    if (stopped_ || slots_[slot].serial != serial) return;
    (write ? slots_[slot].writing : slots_[slot].reading) = false;
    if (ec) return;
    Look(write ? Cause::Writable : Cause::Readable);
}

void LineDriver::SetTimer(LineWork::Clock::time_point until) {
    if (until == armedFor_) return;
    armedFor_ = until;
    if (until == LineWork::Clock::time_point::max()) {
        timer_.cancel();
        return;
    }
    if (!clock_.Steady()) {
        // The clock says when its time comes; a time since given up brings a look for nothing.
        clock_.CallAt(until, [due = due_] {
            std::lock_guard lock(due->mu);
            if (due->driver) due->driver->Poke();
        });
        return;
    }
    timer_.expires_at(until);
    timer_.async_wait(share_.Bind([this](boost::system::error_code ec) {
        // One cancelled by a new time: that one's wait follows.
        if (!ec && !stopped_) Look(Cause::Time);
    }));
}

}  // namespace zqk
