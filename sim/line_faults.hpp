#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine_time.hpp"
#include "random.hpp"
#include "serial_port.hpp"

namespace zqk {

// Faults a host's test asks for. The line's own (a pulled cable, noise) act on the bytes in
// FaultyPort; the instrument's own (silence, slowness) are asked by the simulator before it
// replies. Safe from any thread.
class LineFaults {
  public:
    LineFaults(EngineTime& time, std::unique_ptr<RandomSource> random);

    // Lines are still read and logged, but nothing is answered.
    void SetMuted(bool muted);
    [[gnu::hot]] bool Muted() const;
    // Added before each command's replies.
    void SetExtraDelay(std::chrono::milliseconds delay);
    [[gnu::hot]] std::chrono::milliseconds ExtraDelay() const;
    // Flips one random bit in one random byte of each of the next n reply lines.
    void Garble(int n);
    // A pulled cable for a while: what the host sends is thrown away and nothing is sent.
    void Cut(std::chrono::milliseconds duration);
    // True while the cable is out or the instrument is switched off.
    [[gnu::hot]] bool CutNow() const;
    // A switched-off instrument: its line is dead, as when cut, until it is on again.
    void SetSwitchedOff(bool off);
    // Every fault ended, the noise's draws started afresh: the line as at program start.
    void Clear();

    // A reply line (its text and CR LF) as the noise leaves it.
    void Distort(std::span<std::uint8_t> line);
    // True while lines are to be garbled; no lock.
    bool Garbling() const { return garbling_.load(std::memory_order_acquire); }

  private:
    EngineTime& time_;
    std::unique_ptr<RandomSource> random_;
    mutable std::mutex mu_;
    // Asked on every reply: atomics, no lock.
    std::atomic<bool> muted_{false};
    std::atomic<std::chrono::milliseconds::rep> extraDelayMs_{0};
    int garbleLeft_ = 0;
    // Whether garbleLeft_ is above 0.
    std::atomic<bool> garbling_{false};
    EngineTime::Clock::time_point cutUntil_{};
    // Whether the last Cut was for any time at all.
    std::atomic<bool> cutSet_{false};
    std::atomic<bool> switchedOff_{false};
};

// The simulator's line with the faults of LineFaults on it.
class FaultyPort final : public ForwardingPort {
  public:
    FaultyPort(std::unique_ptr<SerialPort> inner, LineFaults& faults);

    // What arrives while the cable is out is lost; only the waits count.
    [[gnu::hot]] Chunk Read(int timeoutMs) override;
    [[gnu::hot]] void SendBytes(std::span<const std::uint8_t> bytes) override;

  private:
    LineFaults& faults_;
    // A reply line as it leaves, noise and all.
    std::vector<std::uint8_t> line_;
};

}  // namespace zqk
