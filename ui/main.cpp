/*
 * Hands the command line and RunWindow to RunProgram, whose result becomes the exit status.
 */
#include "program.hpp"
#include "window_main.hpp"

int main(int argc, char** argv) {
    return zqk::RunProgram(argc, argv, zqk::RunWindow);
}
