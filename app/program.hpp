#pragma once

namespace zqk {

struct ProgramOptions;

// Runs the operator window until it closes; returns the exit status.
using WindowEntry = int (*)(int argc, char** argv, const ProgramOptions& options);

// The program that runs the window, kept beside zqk3907-sim or where the package installs it.
inline constexpr const char* kWindowProgram = "zqk3907-sim-window";

// The whole program: `ctl`, the operator window, or the headless simulator when asked for or
// when there is no display. Without a window entry (zqk3907-sim itself), the window is
// kWindowProgram's, started in this process's place; returns the exit status.
int RunProgram(int argc, char** argv, WindowEntry window);

}  // namespace zqk
