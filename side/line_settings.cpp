/*
 * Turns line settings and modem signals into text and back. The message builders end each message
 * with a line feed, while the parsers take it without one, so a reader splits the stream into
 * lines first. Describe's text is for people and is not parsed here.
 */
#include <cstdio>
#include <string>

#include "side_channel.hpp"

// The side channel's line settings and messages: plain text, on every system.
namespace zqk::side {

std::string Describe(const LineSettings& line) {
    std::string text = std::to_string(line.baud) + " " + std::to_string(line.dataBits) +
                       line.parity + std::to_string(line.stopBits);
    if (line.rtscts) text += " rtscts";
    if (line.xonxoff) text += " xonxoff";
    return text;
}

std::string LineMessage(const LineSettings& line) {
    return "line " + std::to_string(line.baud) + " " + std::to_string(line.dataBits) + " " +
           line.parity + " " + std::to_string(line.stopBits) + " " + (line.rtscts ? "1" : "0") +
           " " + (line.xonxoff ? "1" : "0") + "\n";
}

std::string ModemMessage(bool rts, bool dtr) {
    return std::string("modem ") + (rts ? "1" : "0") + " " + (dtr ? "1" : "0") + "\n";
}

bool ParseLine(const std::string& message, LineSettings& line) {
    unsigned baud = 0;
    int bits = 0, stop = 0, rtscts = 0, xonxoff = 0, end = 0;
    char parity = 0;
    // %n stores how many characters were read and is not among the six conversions; comparing it
    // with the size refuses trailing text, a line feed included.
    if (std::sscanf(message.c_str(), "line %u %d %c %d %d %d%n", &baud, &bits, &parity, &stop,
                    &rtscts, &xonxoff, &end) != 6 ||
        static_cast<size_t>(end) != message.size()) {
        return false;
    }
    if (bits < 5 || bits > 8 ||
        (parity != 'N' && parity != 'E' && parity != 'O' && parity != 'M' && parity != 'S') ||
        (stop != 1 && stop != 2) || (rtscts != 0 && rtscts != 1) ||
        (xonxoff != 0 && xonxoff != 1)) {
        return false;
    }
    // Assigned only after every check, so a refused message leaves line as it was.
    line = {baud, bits, parity, stop, rtscts == 1, xonxoff == 1};
    return true;
}

bool ParseModem(const std::string& message, bool& rts, bool& dtr) {
    // "modem 1 0" is nine characters, with the digits at 6 and 8.
    if (message.size() != 9 || message.compare(0, 6, "modem ") != 0 || message[7] != ' ') {
        return false;
    }
    auto bit = [](char c, bool& value) {
        if (c != '0' && c != '1') return false;
        value = c == '1';
        return true;
    };
    // A bad second digit returns false with rts already written.
    return bit(message[6], rts) && bit(message[8], dtr);
}

}  // namespace zqk::side
