#pragma once

#include <cstdio>

#include "options.hpp"

namespace zqk {

// Serves the chosen port until one of the StopSignals, which the caller has blocked; returns the
// exit status.
int RunHeadless(const ProgramOptions& options, std::FILE* out, std::FILE* err);

}  // namespace zqk
