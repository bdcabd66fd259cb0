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
class PacedPort final : public SerialPort {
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

    std::uint8_t RecvByte(int timeoutMs) override { return inner_->RecvByte(timeoutMs); }
    std::uint8_t RecvByteWithin(int timeoutMs, int& misses, int maxMisses) override {
        return inner_->RecvByteWithin(timeoutMs, misses, maxMisses);
    }
    void SendByte(std::uint8_t byte) override;
    void Cancel() override;
    void WaitForInput() override { inner_->WaitForInput(); }
    void Wake() override { inner_->Wake(); }
    void SetStallNotice(std::function<void()> notice) override {
        inner_->SetStallNotice(std::move(notice));
    }
    bool IsOpen() const override { return inner_->IsOpen(); }
    std::optional<LinkError> Failure() const override { return inner_->Failure(); }
    std::optional<LinkError> Warning() const override { return inner_->Warning(); }
    std::string Device() const override { return inner_->Device(); }
    std::uint64_t Session() const override { return inner_->Session(); }


  private:
    bool SleepUntil(Clock::time_point when);

    std::unique_ptr<SerialPort> inner_;
    Clock::duration perByte_;
    Timing timing_;
    Clock::time_point next_{};
    std::mutex mu_;
    std::condition_variable wake_;
    bool cancelled_ = false;
};

}  // namespace zqk
