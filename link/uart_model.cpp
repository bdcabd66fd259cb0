#include "uart_model.hpp"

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

// The sender's frames as line levels, one per bit time (true: mark, the idle level).
std::vector<bool> Frames(const side::LineSettings& line, std::span<const std::uint8_t> bytes) {
    std::vector<bool> levels;
    for (std::uint8_t byte : bytes) {
        levels.push_back(false);
        for (int i = 0; i < line.dataBits; ++i) levels.push_back((byte >> i) & 1);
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
    std::vector<std::uint8_t> received;
    if (from.baud == 0 || to.baud == 0) return received;
    const std::vector<bool> levels = Frames(from, bytes);
    // Time in whole units: a sender's bit lasts 2 * to.baud of them, a receiver's 2 * from.baud,
    // so that half a receiver's bit is whole too.
    const std::uint64_t sent = 2ull * to.baud;
    const std::uint64_t half = from.baud;
    const auto level = [&](std::uint64_t t) {
        const std::uint64_t cell = t / sent;
        return cell >= levels.size() || levels[cell];
    };
    const int sampled = to.dataBits + (to.parity != 'N' ? 1 : 0);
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
        std::uint8_t byte = 0;
        for (int i = 0; i < to.dataBits; ++i) {
            if (level(start + half * (2 * (i + 1) + 1))) byte |= static_cast<std::uint8_t>(1u << i);
        }
        const std::uint64_t stopAt = start + half * (2 * (sampled + 1) + 1);
        received.push_back(level(stopAt) ? byte : 0);
        t = stopAt;
    }
    return received;
}

std::string MismatchMessage(const side::LineSettings& host) {
    std::string text = "the host's line is " + std::to_string(host.baud) + " baud " +
                       std::to_string(host.dataBits) + host.parity + std::to_string(host.stopBits);
    // Each handshake the host has, and the instrument's when the host lacks it.
    if (host.rtscts && host.xonxoff) {
        text += " with RTS/CTS and XON/XOFF";
    } else if (host.xonxoff) {
        text += " with XON/XOFF, without RTS/CTS";
    } else {
        text += host.rtscts ? " with RTS/CTS" : " without RTS/CTS";
    }
    return text + "; the instrument's is 9600 7E2 RTS/CTS";
}

}  // namespace zqk
