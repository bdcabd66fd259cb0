#pragma once

#include <cstdio>

#include "options.hpp"

namespace zqk {

// Serves the chosen port until SIGINT or SIGTERM; returns the exit status.
int RunHeadless(const ProgramOptions& options, std::FILE* out, std::FILE* err);

}  // namespace zqk
