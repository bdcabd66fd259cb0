/*
 * Spaces bytes out by perByte_ and hands each to the inner port when due, until Cancel cuts the
 * waiting short.
 */
#include "paced_port.hpp"

namespace zqk {

PacedPort::PacedPort(std::unique_ptr<SerialPort> inner, Clock::duration perByte)
    : PacedPort(std::move(inner), perByte,
                Timing{Clock::now, [this](Clock::time_point when) { return SleepUntil(when); }}) {}

PacedPort::PacedPort(std::unique_ptr<SerialPort> inner, Clock::duration perByte, Timing timing)
    : ForwardingPort(std::move(inner)), perByte_(perByte), timing_(std::move(timing)) {}

bool PacedPort::SleepUntil(Clock::time_point when) {
    std::unique_lock lock(mu_);
    return !wake_.wait_until(lock, when, [&] { return cancelled_; });
}

void PacedPort::SendBytes(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        // A byte leaves one character time after the one before, or at once after a pause.
        const auto due = std::max(timing_.now(), next_);
        if (!timing_.sleepUntil(due)) return;
        Inner().SendByte(byte);
        // Counted from due, so a late wake-up does not add up: at 1 ms a byte, 10 is followed by
        // 11 even if sent at 10.4.
        next_ = due + perByte_;
    }
}

void PacedPort::Cancel() {
    {
        // Set under mu_, so that a sleeper between its check and its wait cannot miss the
        // notification.
        std::lock_guard lock(mu_);
        cancelled_ = true;
    }
    wake_.notify_all();
    Inner().Cancel();
}

}  // namespace zqk
