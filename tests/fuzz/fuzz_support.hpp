#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "../support/read_byte.hpp"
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

// A serial line played from fuzz input, read as it goes: 0x00 is a wait that times out, any
// other byte arrives as it is. So that a few input bytes can reach the long lines, an input that
// begins 0xFF H L C begins with the byte C H * 256 + L times; only there, as long inputs cost the
// fuzzer dearly. The bytes between two waits arrive together, in chunks of at most maxChunk. The
// line falls silent after about maxBytes. A target keeps its line from one input to the next and
// plays each on it.
class FuzzLine final : public BasicSerialPort {
  public:
    explicit FuzzLine(std::size_t maxBytes, std::size_t maxChunk = 4096)
        : maxBytes_(maxBytes), maxChunk_(maxChunk) {}

    // From here on the line plays data, from its start; what the last played is forgotten.
    void Play(std::span<const std::uint8_t> data) {
        data_ = data;
        next_ = 0;
        left_ = maxBytes_;
        repeats_ = 0;
        chunk_.clear();
        taken_ = 0;
        sent.clear();
        calls = 0;
        maskedLfs = 0;
    }

    // True once the whole input has arrived and been consumed.
    ZQK_FUZZ_UNCOVERED bool Done() const { return taken_ == chunk_.size() && Silent(); }

    ZQK_FUZZ_UNCOVERED Chunk Read(int) override {
        ++calls;
        if (taken_ < chunk_.size()) return Held();
        chunk_.clear();
        taken_ = 0;
        while (chunk_.size() < maxChunk_) {
            if (repeats_ == 0) {
                // A wait ends the chunk, and is the next read's when bytes came before it.
                if (Silent() || (!chunk_.empty() && data_[next_] == 0)) break;
                Decode();
                if (repeats_ == 0) break;
            }
            const std::size_t n = std::min(repeats_, maxChunk_ - chunk_.size());
            chunk_.insert(chunk_.end(), n, byte_);
            repeats_ -= n;
            left_ -= n;
        }
        if (chunk_.empty()) return {};
        return Held();
    }
    ZQK_FUZZ_UNCOVERED void Consume(std::size_t n) override {
        maskedLfs += static_cast<std::size_t>(std::count(
            chunk_.begin() + static_cast<std::ptrdiff_t>(taken_),
            chunk_.begin() + static_cast<std::ptrdiff_t>(taken_ + n), std::uint8_t{0x8A}));
        taken_ += n;
    }
    void SendBytes(std::span<const std::uint8_t> bytes) override {
        sent.append(bytes.begin(), bytes.end());
    }
    void Cancel() override {}
    bool IsOpen() const override { return true; }
    std::optional<LinkError> Failure() const override { return std::nullopt; }
    std::string Device() const override { return "scripted"; }

    std::string sent;
    // Reads.
    std::size_t calls = 0;
    // Bytes 0x8A consumed: LF once masked to 7 bits, though they do not end a line.
    std::size_t maskedLfs = 0;

  private:
    ZQK_FUZZ_UNCOVERED bool Silent() const {
        return repeats_ == 0 && (next_ == data_.size() || left_ == 0);
    }
    ZQK_FUZZ_UNCOVERED Chunk Held() const {
        return {Chunk::Status::Bytes, std::span(chunk_).subspan(taken_)};
    }
    // Takes the next step of the input: a byte (repeats_ 1 or more) or a wait (repeats_ 0,
    // which also ends a chunk).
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
    std::size_t maxChunk_;
    std::span<const std::uint8_t> data_;
    std::size_t next_ = 0;
    std::size_t left_ = 0;
    std::size_t repeats_ = 0;
    std::uint8_t byte_ = 0;
    // What the last read gave, consumed up to taken_.
    std::vector<std::uint8_t> chunk_;
    std::size_t taken_ = 0;
};

}  // namespace zqk::fuzz
