#include "program.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion.hpp"
#include "control_client.hpp"
#include "headless.hpp"
#include "host_command.hpp"
#include "options.hpp"
#include "process.hpp"
#include "system_ports.hpp"

namespace zqk {

namespace {

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// QT_QPA_PLATFORM counts: it may name a platform that needs no display, such as offscreen.
bool HasDisplay() {
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") ||
           std::getenv("QT_QPA_PLATFORM") != nullptr;
}

// The window lives in a program of its own, so that a headless run never loads the window
// toolkit; this one hands the process over to it. Returns why it could not.
std::string ExecWindowProgram(char** argv) {
#ifdef ZQK_WITH_WINDOW
    const std::optional<std::string> program = FindCompanion(kWindowProgram);
    if (!program) return std::string("no ") + kWindowProgram + " beside the program";
    execv(program->c_str(), argv);
    return "cannot start " + *program + " (" + std::strerror(errno) + ")";
#else
    (void)argv;
    return "built without the window";
#endif
}

}  // namespace

int RunProgram(int argc, char** argv, WindowEntry window) {
    HoldStopRequests();
    std::vector<std::string_view> args(argv + 1, argv + argc);
    ProgramOptions options;
    try {
        if (!args.empty() && args[0] == "ctl") {
            // A client leaves nothing behind: a signal may end it as it would any command.
            LetStopRequestsEnd();
            return RunControlClient(std::span(args).subspan(1), stdout, stderr);
        }
        if (!args.empty() && args[0] == "host") {
            return RunHostCommand(std::span(args).subspan(1), stderr);
        }
        options = ParseOptions(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zqk3907-sim: %s\n", e.what());
        return 2;
    }
    if (options.help) return std::fputs(HelpText().c_str(), stdout), 0;
    if (options.version) return std::fputs(VersionText().c_str(), stdout), 0;
    if (options.headless) return RunHeadless(options, stdout, stderr);
    std::string why = "no display";
    if (HasDisplay()) {
        if (window != nullptr) return window(argc, argv, options);
        why = ExecWindowProgram(argv);
    }

    // No window to show: serve the port the user named, headless; a new pseudo-terminal when
    // none was named.
    if (options.port) {
        std::fprintf(stderr, "zqk3907-sim: %s: running headless\n", why.c_str());
    } else if (!kSystemPorts.noPseudoTerminals.empty()) {
        std::fprintf(stderr,
                     "zqk3907-sim: %s, and no port named: name one (--port, --device, "
                     "--tcp or --rfc2217)\n",
                     why.c_str());
        return 2;
    } else {
        std::fprintf(stderr, "zqk3907-sim: %s: running headless on a new pseudo-terminal\n",
                     why.c_str());
        options.port = PtyPort{};
    }
    return RunHeadless(options, stdout, stderr);
}

}  // namespace zqk
