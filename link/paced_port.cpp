#include "paced_port.hpp"

#include <algorithm>

namespace zqk {

PacedPort::PacedPort(std::unique_ptr<SerialPort> inner, Clock::duration perByte,
                     const LineClock& clock)
    : ForwardingPort(std::move(inner)), perByte_(perByte), clock_(clock) {}

void PacedPort::SendBytes(std::span<const std::uint8_t> bytes) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    Release();
}

PortWaits PacedPort::Waits() {
    PortWaits waits = Inner().Waits();
    if (heldAt_ < held_.size()) {
        waits.holding = true;
        if (dueKnown_) waits.due = std::min(waits.due, due_);
    }
    return waits;
}

void PacedPort::Serve() {
    Inner().Serve();
    Release();
}

void PacedPort::Release() {
    while (heldAt_ < held_.size()) {
        // The line below holds what it was given: the next byte's time starts once it is out.
        if (Inner().Waits().holding) {
            dueKnown_ = false;
            return;
        }
        const auto now = clock_.Now();
        // A byte leaves one character time after the one before, or at once after a pause.
        if (!dueKnown_) {
            due_ = std::max(now, next_);
            dueKnown_ = true;
        }
        if (now < due_) return;
        Inner().SendByte(held_[heldAt_++]);
        next_ = due_ + perByte_;
        dueKnown_ = false;
    }
    held_.clear();
    heldAt_ = 0;
}

}  // namespace zqk
