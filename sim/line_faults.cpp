#include "line_faults.hpp"

#include <vector>

namespace zqk {

LineFaults::LineFaults(EngineTime& time, std::unique_ptr<RandomSource> random)
    : time_(time), random_(std::move(random)) {}

void LineFaults::SetMuted(bool muted) {
    muted_.store(muted, std::memory_order_release);
}

bool LineFaults::Muted() const {
    return muted_.load(std::memory_order_acquire);
}

void LineFaults::SetExtraDelay(std::chrono::milliseconds delay) {
    extraDelayMs_.store(delay.count(), std::memory_order_release);
}

std::chrono::milliseconds LineFaults::ExtraDelay() const {
    return std::chrono::milliseconds(extraDelayMs_.load(std::memory_order_acquire));
}

void LineFaults::Garble(int n) {
    std::lock_guard lock(mu_);
    garbleLeft_ = n;
    garbling_.store(n > 0, std::memory_order_release);
}

void LineFaults::Cut(std::chrono::milliseconds duration) {
    std::lock_guard lock(mu_);
    cutUntil_ = time_.Now() + duration;
    cutSet_.store(duration.count() > 0, std::memory_order_release);
}

void LineFaults::SetSwitchedOff(bool off) {
    switchedOff_.store(off, std::memory_order_release);
}

void LineFaults::Clear() {
    std::lock_guard lock(mu_);
    muted_.store(false, std::memory_order_release);
    extraDelayMs_.store(0, std::memory_order_release);
    garbleLeft_ = 0;
    garbling_.store(false, std::memory_order_release);
    cutSet_.store(false, std::memory_order_release);
    random_->Restart();
}

bool LineFaults::CutNow() const {
    if (switchedOff_.load(std::memory_order_acquire)) return true;
    // Asked for every chunk that arrives: no lock and no clock while no cut is set.
    if (!cutSet_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    return time_.Now() < cutUntil_;
}

void LineFaults::Distort(std::span<std::uint8_t> line) {
    std::lock_guard lock(mu_);
    if (garbleLeft_ == 0) return;
    --garbleLeft_;
    garbling_.store(garbleLeft_ > 0, std::memory_order_release);
    // The text without its CR LF; an empty reply has no byte to garble but uses up one of n.
    const auto text = static_cast<std::int32_t>(line.size()) - 2;
    if (text <= 0) return;
    auto at = static_cast<std::size_t>(random_->Below(text));
    line[at] = static_cast<std::uint8_t>(line[at] ^ (1u << random_->Below(7)));
}

FaultyPort::FaultyPort(std::unique_ptr<SerialPort> inner, LineFaults& faults)
    : ForwardingPort(std::move(inner)), faults_(faults) {}

Chunk FaultyPort::Read(int timeoutMs) {
    for (;;) {
        const Chunk chunk = Inner().Read(timeoutMs);
        if (!chunk.HasBytes() || !faults_.CutNow()) return chunk;
        Inner().Consume(chunk.bytes.size());
    }
}

void FaultyPort::SendBytes(std::span<const std::uint8_t> bytes) {
    if (faults_.CutNow()) return;
    const bool replyLine =
        bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r' && bytes.back() == '\n';
    // The test frame, the only other thing sent, has no line end and goes out as it is.
    if (!replyLine || !faults_.Garbling()) return Inner().SendBytes(bytes);
    // Kept from line to line: the poll loop's thread is the only one to send.
    line_.assign(bytes.begin(), bytes.end());
    faults_.Distort(line_);
    Inner().SendBytes(line_);
}

}  // namespace zqk
