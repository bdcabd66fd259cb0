#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "serial_port.hpp"

// The scripted line's own bookkeeping runs for every byte; left out of the coverage that
// guides the fuzzer and of the sanitizers' checks, it costs the fuzzer far less.
#if defined(__clang__)
#define ZQK_FUZZ_UNCOVERED __attribute__((no_sanitize("coverage", "address", "undefined")))
#else
#define ZQK_FUZZ_UNCOVERED
#endif

namespace zqk::fuzz {

// Stops the run with the broken rule named, so that the fuzzer keeps the input.
inline void Require(bool ok, const char* rule) {
    if (ok) return;
    std::fprintf(stderr, "broken: %s\n", rule);
    std::abort();
}

// A serial line played from fuzz input, read as it goes: 0x00 is a wait that times out
// (RecvByte gives 0 for both), any other byte arrives as it is. So that a few input bytes can
// reach the long lines, an input that begins 0xFF H L C begins with the byte C H * 256 + L
// times; only there, as long inputs cost the fuzzer dearly. The line falls silent after about
// maxBytes. A target keeps its line from one input to the next and plays each on it.
class FuzzLine final : public SerialPort {
  public:
    explicit FuzzLine(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    // From here on the line plays data, from its start; what the last played is forgotten.
    void Play(std::span<const std::uint8_t> data) {
        data_ = data;
        next_ = 0;
        left_ = maxBytes_;
        repeats_ = 0;
        sent.clear();
        calls = 0;
        maskedLfs = 0;
    }

    // True once the whole input has arrived.
    ZQK_FUZZ_UNCOVERED bool Done() const {
        return repeats_ == 0 && (next_ == data_.size() || left_ == 0);
    }

    ZQK_FUZZ_UNCOVERED std::uint8_t RecvByte(int) override {
        ++calls;
        if (repeats_ == 0 && !Done()) Decode();
        if (repeats_ == 0) return 0;
        --repeats_;
        --left_;
        if (byte_ == 0x8A) ++maskedLfs;
        return byte_;
    }
    void SendByte(std::uint8_t byte) override { sent += static_cast<char>(byte); }
    void Cancel() override {}
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "scripted"; }

    std::string sent;
    std::size_t calls = 0;
    // Bytes 0x8A delivered: LF once masked to 7 bits, though they do not end a line.
    std::size_t maskedLfs = 0;

  private:
    ZQK_FUZZ_UNCOVERED void Decode() {
        const std::uint8_t op = data_[next_++];
        repeats_ = op == 0 ? 0 : 1;
        byte_ = op;
        if (op == 0xFF && next_ == 1 && data_.size() >= 4) {
            repeats_ = std::size_t{data_[next_]} * 256 + data_[next_ + 1];
            byte_ = data_[next_ + 2];
            next_ += 3;
        }
        if (repeats_ > left_) repeats_ = left_;
    }

    std::size_t maxBytes_;
    std::span<const std::uint8_t> data_;
    std::size_t next_ = 0;
    std::size_t left_ = 0;
    std::size_t repeats_ = 0;
    std::uint8_t byte_ = 0;
};

}  // namespace zqk::fuzz
