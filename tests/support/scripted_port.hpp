#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <vector>

#include "serial_port.hpp"
#include "zqk_3907.hpp"

namespace zqk::test {

// A serial line played from a script: each step is a byte that arrives or a wait that times
// out, one byte wait long however long the reader meant to wait; the bytes between two waits
// arrive together, as one chunk. Time is counted, never slept.
// With canWait, a reader may wait for the host (WaitForInput) until the test lets bytes arrive.
class ScriptedPort final : public BasicSerialPort {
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

    Chunk Read(int timeoutMs) override {
        std::lock_guard lock(mu_);
        ++receiveCalls;
        // An empty script is a silent host.
        if (script.empty() || script.front().timeout) {
            if (!script.empty()) script.pop_front();
            waitedMs += std::min(timeoutMs, T_zqk_3907::ByteTimeoutMs);
            return {};
        }
        chunk_.clear();
        for (auto step = script.begin(); step != script.end() && !step->timeout; ++step) {
            chunk_.push_back(step->byte);
        }
        return {Chunk::Status::Bytes, chunk_};
    }
    void Consume(std::size_t n) override {
        std::lock_guard lock(mu_);
        script.erase(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void SendBytes(std::span<const std::uint8_t> bytes) override {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        ++sendCalls;
    }
    void Cancel() override {
        std::lock_guard lock(mu_);
        cancelled = true;
        changed_.notify_all();
    }
    void WaitForInput() override {
        std::unique_lock lock(mu_);
        if (!canWait) return;
        ++waitsForInput_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !script.empty() || woken_ || cancelled; });
        woken_ = false;
    }
    void Wake() override {
        std::lock_guard lock(mu_);
        woken_ = true;
        changed_.notify_all();
    }

    // What the host sends while the reader may be waiting for it.
    void Arrive(const std::function<void(ScriptedPort&)>& send) {
        std::lock_guard lock(mu_);
        send(*this);
        changed_.notify_all();
    }
    // Waits (at most a generous limit) until n WaitForInput calls have begun in all.
    bool WaitForWaitsForInput(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return waitsForInput_ >= n; });
    }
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
    bool canWait = false;

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> chunk_;
    int waitsForInput_ = 0;
    bool woken_ = false;
};

}  // namespace zqk::test
