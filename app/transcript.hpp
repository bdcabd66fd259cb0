#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "simulator.hpp"
#include "text_forms.hpp"

namespace zqk {

// A record of everything that crossed the line, as JSON Lines: one object an event, written
// and flushed as it happens, so that a crash loses at most the event being written.
class Transcript final : public SimulatorEvents {
  public:
    using Clock = std::chrono::steady_clock;

    // Appends to path. Throws std::runtime_error naming it and the reason.
    explicit Transcript(const std::string& path,
                        std::function<Clock::time_point()> now = Clock::now);
    ~Transcript() override;
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    void Opened(std::string_view port);
    void Closed();

    void LineRead(const std::string& line) override;
    void Sent(const std::string& line) override;
    void Failed(const std::string& message) override;
    void Changed(std::string_view field, const std::string& value) override;
    void LineLost(const std::string& message) override;
    void Controlled(const std::string& command) override;

    // One event with its fields, already written as JSON members ("name":value,...).
    void Write(std::string_view event, std::string_view members);

  private:
    std::FILE* file_;
    std::function<Clock::time_point()> now_;
    Clock::time_point start_;
    std::mutex mu_;
};

}  // namespace zqk
