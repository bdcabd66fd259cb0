/*
 * Turns the words of the command line into a ProgramOptions and holds the help and version texts.
 * ParseOptions walks the words once from left to right, then checks the combination, so the order
 * of options doesn't matter. A word it can't use ends the parse with a UsageError, and no partly
 * filled result gets out.
 */
#include "options.hpp"

#include <charconv>

#include "interpreter.hpp"

namespace zqk {

namespace {

// The whole word must be the number: "3x" stops short of the end, "12" is out of range, and an
// empty or overflowing word sets err. All of them throw.
int PortNumber(std::string_view value) {
    int n = 0;
    auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (err != std::errc() || end != value.data() + value.size() || n < 1 || n > 9) {
        throw UsageError("--port: '" + std::string(value) + "' is not a port number from 1 to 9");
    }
    return n;
}

}  // namespace

ProgramOptions ParseOptions(std::span<const std::string_view> args) {
    ProgramOptions options;
    // Moves the caller's index onto the value so that the loop steps past it. With "--port 3" at 0
    // and 1, i becomes 1 here and the loop goes on at 2.
    auto value = [&](std::size_t& i) -> std::string_view {
        if (i + 1 >= args.size()) throw UsageError(std::string(args[i]) + ": a value is missing");
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--port") {
            options.port = PortNumber(value(i));
        } else if (arg == "--device") {
            options.device = std::string(value(i));
        } else if (arg == "--pty") {
            options.pty = true;
            // LINK is optional: the next word is it unless it is another option.
            if (i + 1 < args.size() && !args[i + 1].starts_with("-")) options.ptyLink = args[++i];
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "' (see --help)");
        }
    }
    // Counts kinds of port, not words: "--port 1 --port 2" counts once and the later value wins,
    // while "--port 1 --pty" counts two and is refused.
    int ports = (options.port ? 1 : 0) + (options.device ? 1 : 0) + (options.pty ? 1 : 0);
    if (ports > 1) throw UsageError("--port, --device and --pty: choose one");
    // Help and version open no port, so they are let through without one.
    if (options.headless && ports == 0 && !options.help && !options.version) {
        throw UsageError("--headless needs a port: --port N, --device PATH or --pty [LINK]");
    }
    return options;
}

std::string HelpText() {
    return R"(Usage: zqk3907-sim [OPTIONS]
Plays the ZQK 3907 measuring instrument on a serial line, for testing host programs.
With no options it opens the operator window.

Port:
  --port N          serve COMn, that is /dev/ttyS(N-1); N from 1 to 9
  --device PATH     serve any serial device (/dev/ttyUSB0, /dev/pts/7, a symlink)
  --pty [LINK]      serve a new pseudo-terminal; with LINK, a symlink to it

Mode:
  --headless        no window: events go to standard output, one a line

Information:
  -h, --help        show this help and exit
  --version         show the version and exit
)";
}

std::string VersionText() {
    return std::string("zqk3907-sim ") + ZQK_VERSION + "\nsimulates " + std::string(kIdentity) +
           "\n";
}

}  // namespace zqk
