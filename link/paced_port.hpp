#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "instrument_line.hpp"
#include "line_clock.hpp"
#include "serial_port.hpp"

namespace zqk {

// Sends bytes no faster than a serial line would carry them, for lines that have no rate of
// their own (a pseudo-terminal, TCP). Receiving is left as it is. A byte is held until its time,
// which Waits tells, and passed on by the Serve that comes then; never waited for.
class PacedPort final : public ForwardingPort {
  public:
    using Clock = LineClock::Clock;
    // One character of the instrument's line.
    static constexpr Clock::duration kByteTime9600 =
        std::chrono::duration_cast<Clock::duration>(CharacterTime(kInstrumentLine));

    // clock must outlive the port; tests pass their own.
    PacedPort(std::unique_ptr<SerialPort> inner, Clock::duration perByte,
              const LineClock& clock = SteadyLineClock::Instance());

    // Each byte on its own, when its time comes: the first at once after a pause.
    [[gnu::hot]] void SendBytes(std::span<const std::uint8_t> bytes) override;
    // Due when the next held byte is.
    [[gnu::hot]] PortWaits Waits() override;
    [[gnu::hot]] void Serve() override;

  private:
    // Passes on the held bytes whose time has come, one at a time, while the line below takes
    // them.
    void Release();

    Clock::duration perByte_;
    const LineClock& clock_;
    // When the next byte may leave at the earliest: a character time after the last.
    Clock::time_point next_{};
    // Bytes from heldAt_ on wait; the first leaves at due_, once known (it is not while the line
    // below holds bytes back: it leaves no sooner than that line takes them).
    std::vector<std::uint8_t> held_;
    std::size_t heldAt_ = 0;
    Clock::time_point due_{};
    bool dueKnown_ = false;
};

}  // namespace zqk
