#pragma once

namespace zqk {

// The whole program: the operator window, or the headless simulator when asked for or when
// there is no display; returns the exit status.
int RunProgram(int argc, char** argv);

}  // namespace zqk
