#pragma once

#include <cstdio>
#include <span>
#include <string_view>

namespace zqk {

// How long `ctl` waits for the whole exchange unless told otherwise.
inline constexpr double kDefaultControlTimeoutSeconds = 5;

// `zqk3907-sim ctl [--timeout SECONDS] SOCKET COMMAND...`: sends one command and prints its
// reply. Returns the exit status: 0 for "ok"; 1 for "error", a socket that cannot be reached or
// no whole reply within the time-out. Throws UsageError for a bad command line.
int RunControlClient(std::span<const std::string_view> args, std::FILE* out, std::FILE* err);

}  // namespace zqk
