#pragma once

namespace zqk {

struct ProgramOptions;

// The operator window until it is closed, by the operator, the control command quit or one of
// the StopSignals, which the caller has blocked; returns the exit status.
int RunWindow(int argc, char** argv, const ProgramOptions& options);

}  // namespace zqk
