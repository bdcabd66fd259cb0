/*
 * Passes the command line to RunProgram, whose result becomes the exit code.
 */
#include "program.hpp"

int main(int argc, char** argv) {
    return zqk::RunProgram(argc, argv, nullptr);
}
