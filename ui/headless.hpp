#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "options.hpp"
#include "pty.hpp"
#include "zqk_3907.hpp"

namespace zqk {

// The port the options name, open and ready to serve, and what to call it ("/dev/pts/3",
// "tcp 127.0.0.1:5000"); a pseudo-terminal is made into pty. Throws std::runtime_error naming
// the port and the reason when it cannot be had.
struct ChosenPort {
    std::unique_ptr<T_zqk_3907> link;
    std::string name;
};
ChosenPort OpenChosenPort(const ProgramOptions& options, std::unique_ptr<PseudoTerminal>& pty);

// Serves the chosen port until SIGINT or SIGTERM; returns the exit status.
int RunHeadless(const ProgramOptions& options, std::FILE* out, std::FILE* err);

}  // namespace zqk
