#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "serial_port.hpp"

namespace zqk::test {

// A serial line played from a script: each step is a byte that arrives or a wait that times
// out. Time is counted, never slept.
class ScriptedPort final : public SerialPort {
  public:
    struct Step {
        bool timeout;
        std::uint8_t byte;
    };
    static constexpr Step Timeout{true, 0};

    ScriptedPort& Bytes(std::string_view bytes) {
        for (char c : bytes) script.push_back({false, static_cast<std::uint8_t>(c)});
        return *this;
    }
    ScriptedPort& Timeouts(int n) {
        for (int i = 0; i < n; ++i) script.push_back(Timeout);
        return *this;
    }

    std::uint8_t RecvByte(int timeoutMs) override {
        ++receiveCalls;
        // An empty script is a silent host.
        Step step = script.empty() ? Timeout : script.front();
        if (!script.empty()) script.pop_front();
        if (step.timeout) waitedMs += timeoutMs;
        return step.byte;
    }
    void SendByte(std::uint8_t byte) override {
        sent.push_back(byte);
        ++sendCalls;
    }
    void Cancel() override { cancelled = true; }
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "scripted"; }

    std::string SentText() const { return std::string(sent.begin(), sent.end()); }

    std::deque<Step> script;
    std::vector<std::uint8_t> sent;
    int receiveCalls = 0;
    int sendCalls = 0;
    long long waitedMs = 0;
    bool cancelled = false;
};

}  // namespace zqk::test
