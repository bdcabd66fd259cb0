// Arbitrary settings and bytes through the host's line as the instrument's UART meets it: bytes
// cross untouched unless the framing differs (and never when lenient), no call gives more than
// a receiver holds, the mismatch is told once a setting that differs and never after a new host
// until it sets its line, and an overrun once a host.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "host_line.hpp"
#include "line_settings.hpp"
#include "uart_model.hpp"

// Byte 0: lenient or not; then steps, each a byte whose low three bits say what: set the line
// (two bytes follow), bytes from or to the host (a count and that many bytes follow), take the
// mismatch, take the overrun, or a new host.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    using fuzz::Require;
    if (size == 0) return 0;
    const bool lenient = data[0] & 1;
    HostLine line(lenient);
    std::optional<side::LineSettings> set, lastTold;
    bool overrunTold = false;
    for (std::size_t at = 1; at < size;) {
        const std::uint8_t step = data[at++] % 6;
        if (step == 0 && at + 2 <= size) {
            set = fuzz::Settings(data[at], data[at + 1]);
            at += 2;
            line.Set(*set);
        } else if ((step == 1 || step == 2) && at < size) {
            const std::size_t wanted = data[at++] % 64;
            const std::size_t n = std::min(wanted, size - at);
            const std::span<const std::uint8_t> bytes(data + at, n);
            at += n;
            const std::vector<std::uint8_t> got =
                step == 1 ? line.FromHost(bytes) : line.ToHost(bytes);
            Require(got.size() <= kReceiverHolds, "no more than a receiver holds");
            const bool reframes = !lenient && set && !SameFraming(*set, kInstrumentLine);
            Require(line.Reframes() == reframes, "bytes are made over where the framing differs");
            if (!reframes) {
                Require(got == std::vector(bytes.begin(), bytes.end()),
                        "bytes cross untouched where the framing is the same");
            }
        } else if (step == 3) {
            const std::optional<side::LineSettings> told = line.TakeMismatch();
            const bool differs = set && *set != kInstrumentLine;
            Require(told.has_value() == (differs && lastTold != set),
                    "a setting that differs is told once");
            Require(!told || *told == *set, "the mismatch told is the line set");
            if (told) lastTold = told;
        } else if (step == 4) {
            const bool told = line.TakeOverrun();
            Require(!(told && overrunTold), "an overrun is told once a host");
            overrunTold = overrunTold || told;
        } else if (step == 5) {
            line.Reset();
            set.reset();
            lastTold.reset();
            overrunTold = false;
        }
    }
    return 0;
}
