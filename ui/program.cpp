/*
 * Picks what the process does from its first word, its options and the environment: control
 * client, help or version text, headless simulator or operator window. The checks run in that
 * order, so the cases before the window never construct a QApplication. Exit status is 2 for a bad
 * command line and 1 when the window can't be made.
 */
#include "program.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "control_socket.hpp"
#include "form1.hpp"
#include "headless.hpp"
#include "options.hpp"

namespace zqk {

namespace {

// A variable set to nothing counts as unset.
bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// QT_QPA_PLATFORM counts: it may name a platform that needs no display, such as offscreen.
bool HasDisplay() {
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") ||
           std::getenv("QT_QPA_PLATFORM") != nullptr;
}

}  // namespace

int RunProgram(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // Tested before parsing, since ParseOptions would refuse "ctl" as an unknown option.
    if (!args.empty() && args[0] == "ctl") {
        return RunControlClient(std::span(args).subspan(1), stdout, stderr);
    }
    ProgramOptions options;
    try {
        options = ParseOptions(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "zqk3907-sim: %s\n", e.what());
        return 2;
    }
    if (options.help) return std::fputs(HelpText().c_str(), stdout), 0;
    if (options.version) return std::fputs(VersionText().c_str(), stdout), 0;
    if (options.headless) return RunHeadless(options, stdout, stderr);
    // Asked before QApplication is constructed, because Qt ends the process itself when it can't
    // reach a display.
    if (!HasDisplay()) {
        std::fputs("zqk3907-sim: no display: running headless on a new pseudo-terminal\n", stderr);
        options.pty = true;
        return RunHeadless(options, stdout, stderr);
    }

    // Must exist before any widget, and is declared before Form1 so that the window is destroyed
    // first.
    QApplication application(argc, argv);
    std::unique_ptr<TForm1> Form1;
    try {
        Form1 = std::make_unique<TForm1>(options, SimulatorOptionsFor(options));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zqk3907-sim: %s\n", e.what());
        return 1;
    }
    Form1->show();
    return application.exec();
}

}  // namespace zqk
