#include "uart_model.hpp"

#include <algorithm>
#include <cstdint>

namespace zqk {

namespace {

bool ParityBit(std::uint8_t data, int bits, char parity) {
    int ones = 0;
    for (int i = 0; i < bits; ++i) ones += (data >> i) & 1;
    switch (parity) {
        case 'E':
            return ones % 2 != 0;
        case 'O':
            return ones % 2 == 0;
        case 'M':
            return true;
        default:  // 'S'
            return false;
    }
}

// The sender's frames as line levels, one per bit time (1: mark, the idle level). Bytes, not
// bits: they are read many times a bit.
std::vector<std::uint8_t> Frames(const side::LineSettings& line,
                                 std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> levels;
    for (std::uint8_t byte : bytes) {
        levels.push_back(false);
        for (int i = 0; i < line.dataBits; ++i)
            levels.push_back(static_cast<std::uint8_t>((byte >> i) & 1));
        if (line.parity != 'N') levels.push_back(ParityBit(byte, line.dataBits, line.parity));
        for (int i = 0; i < line.stopBits; ++i) levels.push_back(true);
    }
    return levels;
}

}  // namespace

bool SameFraming(const side::LineSettings& a, const side::LineSettings& b) {
    return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity &&
           a.stopBits == b.stopBits;
}

std::vector<std::uint8_t> ReceivedAs(const side::LineSettings& from, const side::LineSettings& to,
                                     std::span<const std::uint8_t> bytes) {
    std::uint64_t dropped = 0;
    return ReceivedAs(from, to, bytes, SIZE_MAX, dropped);
}

std::vector<std::uint8_t> ReceivedAs(const side::LineSettings& from, const side::LineSettings& to,
                                     std::span<const std::uint8_t> bytes, std::size_t holds,
                                     std::uint64_t& dropped) {
    // A ring of the last `holds` bytes received; `count` of them in all.
    std::vector<std::uint8_t> ring;
    std::uint64_t count = 0;
    const auto receive = [&](std::uint8_t byte, std::uint64_t times) {
        if (holds == 0) {
            dropped += times;
        } else if (times >= holds) {
            // Of a run longer than the receiver holds, only its last `holds` bytes stay.
            ring.assign(holds, byte);
            count += times;
        } else {
            // Into the room left, then over the oldest: a run at a time, not a byte.
            const std::uint64_t fill = std::min<std::uint64_t>(times, holds - ring.size());
            ring.insert(ring.end(), fill, byte);
            count += fill;
            times -= fill;
            while (times > 0) {
                const std::uint64_t at = count % holds;
                const std::uint64_t run = std::min<std::uint64_t>(times, holds - at);
                std::fill_n(ring.begin() + static_cast<std::ptrdiff_t>(at), run, byte);
                count += run;
                times -= run;
            }
        }
    };
    const auto result = [&] {
        if (count > ring.size()) {
            dropped += count - ring.size();
            std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(count % holds),
                        ring.end());
        }
        return ring;
    };
    if (from.baud == 0 || to.baud == 0) return ring;
    const std::vector<std::uint8_t> levels = Frames(from, bytes);
    // Time in whole units: a sender's bit lasts 2 * to.baud of them, a receiver's 2 * from.baud,
    // so that half a receiver's bit is whole too.
    const std::uint64_t sent = 2ull * to.baud;
    const std::uint64_t half = from.baud;
    const auto level = [&](std::uint64_t t) {
        const std::uint64_t cell = t / sent;
        return cell >= levels.size() || levels[cell];
    };
    const int sampled = to.dataBits + (to.parity != 'N' ? 1 : 0);
    // From a start bit to the stop bit's sample, where the next start is looked for.
    const std::uint64_t frame = half * static_cast<std::uint64_t>(2 * sampled + 3);
    std::uint64_t t = 0;
    for (;;) {
        // The next start: the line low at t, or its next fall.
        std::uint64_t cell = t / sent;
        while (cell < levels.size() && levels[cell]) ++cell;
        if (cell >= levels.size()) break;
        const std::uint64_t start = std::max(t, cell * sent);
        if (level(start + half)) {  // a glitch, not a start bit
            t = start + half;
            continue;
        }
        // A line held low, as a slow sender's zero bits hold it, is a framing error a frame:
        // those the low stretch holds whole are counted at once, not walked.
        std::uint64_t lowEnd = cell;
        while (lowEnd < levels.size() && !levels[lowEnd]) ++lowEnd;
        if (const std::uint64_t whole = (lowEnd * sent - start - 1) / frame; whole > 1) {
            receive(0, whole - 1);
            t = start + (whole - 1) * frame;
            continue;
        }
        std::uint8_t byte = 0;
        for (int i = 0; i < to.dataBits; ++i) {
            if (level(start + half * (2 * (i + 1) + 1))) byte |= static_cast<std::uint8_t>(1u << i);
        }
        const std::uint64_t stopAt = start + frame;
        receive(level(stopAt) ? byte : 0, 1);
        t = stopAt;
    }
    return result();
}

namespace {

// "7E2": data bits, parity, stop bits.
std::string Frame(const side::LineSettings& line) {
    return std::to_string(line.dataBits) + line.parity + std::to_string(line.stopBits);
}

}  // namespace

std::string MismatchMessage(const side::LineSettings& host) {
    std::string text = "the host's line is " + std::to_string(host.baud) + " baud " + Frame(host);
    // Each handshake the host has, and the instrument's when the host lacks it.
    if (host.rtscts && host.xonxoff) {
        text += " with RTS/CTS and XON/XOFF";
    } else if (host.xonxoff) {
        text += " with XON/XOFF, without RTS/CTS";
    } else {
        text += host.rtscts ? " with RTS/CTS" : " without RTS/CTS";
    }
    static_assert(kInstrumentLine.rtscts && !kInstrumentLine.xonxoff,
                  "the instrument's handshake as told below");
    return text + "; the instrument's is " + std::to_string(kInstrumentLine.baud) + " " +
           Frame(kInstrumentLine) + " RTS/CTS";
}

}  // namespace zqk
