#pragma once

#include <cstdio>
#include <span>
#include <string_view>

namespace zqk {

// `zqk3907-sim host [--port PATH]... -- COMMAND [ARGS...]`: runs COMMAND with the host library
// preloaded, so that the simulator's pseudo-terminals behave for it as serial ports do. Each
// --port names a device to take as the simulator's even when no simulator announces it.
// Returns only on failure: 2 for a bad command line (after saying why), 1 when the library
// cannot be found, 127 when COMMAND cannot be run.
int RunHostCommand(std::span<const std::string_view> args, std::FILE* err);

}  // namespace zqk
