// Arbitrary bytes between two UARTs set differently: what the receiver holds is the newest of
// what a walk of the line, frame by frame, receives, no more than it holds, with the rest
// counted as dropped; and the same bytes always give the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "line_settings.hpp"
#include "uart_model.hpp"

namespace zqk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The receiver walked frame by frame, each sample looked at: slow, and plainly right.
Bytes Walked(const side::LineSettings& from, const side::LineSettings& to,
             std::span<const std::uint8_t> bytes) {
    std::vector<bool> levels;
    for (std::uint8_t byte : bytes) {
        levels.push_back(false);
        int ones = 0;
        for (int i = 0; i < from.dataBits; ++i) {
            levels.push_back((byte >> i) & 1);
            ones += (byte >> i) & 1;
        }
        if (from.parity != 'N') {
            levels.push_back(from.parity == 'E'   ? ones % 2 != 0
                             : from.parity == 'O' ? ones % 2 == 0
                                                  : from.parity == 'M');
        }
        for (int i = 0; i < from.stopBits; ++i) levels.push_back(true);
    }
    const std::uint64_t sent = 2ull * to.baud, half = from.baud;
    const auto level = [&](std::uint64_t t) {
        return t / sent >= levels.size() || levels[t / sent];
    };
    const int sampled = to.dataBits + (to.parity != 'N' ? 1 : 0);
    Bytes received;
    for (std::uint64_t t = 0; t / sent < levels.size();) {
        if (level(t)) {
            t = (t / sent + 1) * sent;
            continue;
        }
        if (level(t + half)) {
            t += half;
            continue;
        }
        std::uint8_t byte = 0;
        for (int i = 0; i < to.dataBits; ++i) {
            if (level(t + half * static_cast<std::uint64_t>(2 * i + 3)))
                byte |= static_cast<std::uint8_t>(1u << i);
        }
        t += half * static_cast<std::uint64_t>(2 * sampled + 3);
        received.push_back(level(t) ? byte : 0);
    }
    return received;
}

}  // namespace
}  // namespace zqk

// Bytes 0 to 3: the sender's rate and frame, the receiver's; byte 4: how many it holds, less
// one; the rest is sent.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    using fuzz::Require;
    if (size < 5) return 0;
    const side::LineSettings from = fuzz::Settings(data[0], data[1]);
    const side::LineSettings to = fuzz::Settings(data[2], data[3]);
    const std::size_t holds = data[4] + 1u;
    const std::span<const std::uint8_t> bytes(data + 5, std::min<std::size_t>(size - 5, 512));

    std::uint64_t dropped = 0;
    const Bytes kept = ReceivedAs(from, to, bytes, holds, dropped);
    Require(kept.size() <= holds, "no more than the receiver holds");
    std::uint64_t again = 0;
    Require(ReceivedAs(from, to, bytes, holds, again) == kept && again == dropped,
            "the same bytes give the same");
    // The walk takes a step a byte received: only where those are few.
    const std::uint64_t frames = bytes.size() * 12ull;
    if (frames * (to.baud / from.baud + 1) > 20'000) return 0;
    const Bytes all = Walked(from, to, bytes);
    const std::size_t first = all.size() - std::min(all.size(), holds);
    Require(kept == Bytes(all.begin() + static_cast<std::ptrdiff_t>(first), all.end()),
            "the newest of what the walk receives");
    Require(dropped == first, "the rest counted as dropped");
    return 0;
}
