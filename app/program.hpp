#pragma once

namespace zqk {

struct ProgramOptions;

// Runs the operator window until it closes; returns the exit status.
using WindowEntry = int (*)(int argc, char** argv, const ProgramOptions& options);

// The whole program: `ctl`, the operator window, or the headless simulator when asked for or
// when there is no display (or no window built in: window is null); returns the exit status.
int RunProgram(int argc, char** argv, WindowEntry window);

}  // namespace zqk
