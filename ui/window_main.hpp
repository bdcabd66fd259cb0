#pragma once

namespace zqk {

struct ProgramOptions;

// The operator window until it is closed; returns the exit status.
int RunWindow(int argc, char** argv, const ProgramOptions& options);

}  // namespace zqk
