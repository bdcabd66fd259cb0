#pragma once

namespace zqk {

struct ProgramOptions;

// The operator window until it is closed, by the operator, the control command quit or one of
// a stop request, which the caller holds (HoldStopRequests); returns the exit status.
int RunWindow(int argc, char** argv, const ProgramOptions& options);

}  // namespace zqk
