#pragma once

#include <cstdio>

#include "options.hpp"

namespace zqk {

// Serves the chosen port until a stop request, which the caller holds (HoldStopRequests); returns
// the exit status.
int RunHeadless(const ProgramOptions& options, std::FILE* out, std::FILE* err);

}  // namespace zqk
