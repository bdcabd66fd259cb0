#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "instrument_line.hpp"
#include "serial_port.hpp"

namespace zqk {

// Sends bytes no faster than a serial line would carry them, for lines that have no rate of
// their own (a pseudo-terminal, TCP). Receiving is left as it is.
class PacedPort final : public ForwardingPort {
  public:
    using Clock = std::chrono::steady_clock;
    // One character of the instrument's line.
    static constexpr Clock::duration kByteTime9600 =
        std::chrono::duration_cast<Clock::duration>(CharacterTime(kInstrumentLine));

    // Where the time comes from; tests pass their own. sleepUntil returns false when cut short.
    struct Timing {
        std::function<Clock::time_point()> now;
        std::function<bool(Clock::time_point)> sleepUntil;
    };

    PacedPort(std::unique_ptr<SerialPort> inner, Clock::duration perByte);
    PacedPort(std::unique_ptr<SerialPort> inner, Clock::duration perByte, Timing timing);

    // Each byte on its own, when its time comes.
    void SendBytes(std::span<const std::uint8_t> bytes) override;
    void Cancel() override;

  private:
    bool SleepUntil(Clock::time_point when);

    Clock::duration perByte_;
    Timing timing_;
    Clock::time_point next_{};
    std::mutex mu_;
    std::condition_variable wake_;
    bool cancelled_ = false;
};

}  // namespace zqk
