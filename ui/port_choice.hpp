#pragma once

#include <memory>
#include <string>

#include "options.hpp"
#include "pty.hpp"
#include "zqk_3907.hpp"

namespace zqk {

// The port the options name, open and ready to serve, and what to call it ("/dev/pts/3",
// "tcp 127.0.0.1:5000").
struct ChosenPort {
    std::unique_ptr<T_zqk_3907> link;
    std::string name;
};

// Opens the port the options name: --tcp, --pty, --port or --device. For --pty the
// pseudo-terminal in pty is used, made first when there is none yet. Throws std::runtime_error
// naming the port and the reason when it cannot be had.
ChosenPort OpenChosenPort(const ProgramOptions& options, std::unique_ptr<PseudoTerminal>& pty);

}  // namespace zqk
