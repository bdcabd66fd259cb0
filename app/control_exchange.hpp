#pragma once

#include <chrono>
#include <string>

namespace zqk {

using ControlClock = std::chrono::steady_clock;

// Sends line to the control endpoint at path (a Unix socket; a named pipe on Windows) and
// gathers the reply up to the server's end of it: 0, ETIMEDOUT past the deadline, or the errno
// of the step that failed.
int Exchange(const std::string& path, std::string line, ControlClock::time_point deadline,
             std::string& reply);

}  // namespace zqk
