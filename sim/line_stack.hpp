#pragma once

#include <memory>
#include <string>

#include "host_news.hpp"
#include "line_faults.hpp"
#include "pty.hpp"
#include "serial_port.hpp"
#include "zqk_3907.hpp"

namespace zqk {

// What a line has above its system port; each layer asked for wraps those below it.
struct LineLayers {
    // The pseudo-terminal whose master end the system port is: the line is served as its host
    // side has it (the host's settings, modem lines and news, told to observer). It must
    // outlive the line.
    PseudoTerminal* pty = nullptr;
    HostObserver observer;
    // A host whose line settings differ gets the bytes untouched.
    bool lenientLine = false;
    // Sends no faster than the instrument's line would, for a line without a rate of its own.
    bool pace = false;
};

// The simulator's line, put together in reading order: the system's port (or a test's scripted
// line), the pseudo-terminal's host side, the pacing, and last the faults that a host's test
// may ask for, which every line of a simulator has. A port that did not open gets no layer
// above it but the faults: it is served as it is, and says why.
std::unique_ptr<T_zqk_3907> StackLine(std::unique_ptr<SerialPort> system, std::string name,
                                      LineLayers layers, LineFaults& faults);

}  // namespace zqk
