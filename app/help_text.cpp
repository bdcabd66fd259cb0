// The text of --help: the options from their table, the control commands from theirs.
#include <algorithm>
#include <string>
#include <utility>

#include "control.hpp"
#include "options.hpp"

namespace zqk {

namespace {

const std::pair<int, std::string_view> kExitStatuses[] = {
    {0, "headless, after SIGINT or SIGTERM; the window closed; --help or --version"},
    {1,
     "the port, the transcript or the control socket cannot be opened (the message says "
     "why), or a control command failed"},
    {2,
     "a bad command line: an unknown option, a bad, empty or missing value, more than one "
     "port, or --headless without a port"},
};

// One entry of the help: two spaces, the label, and its help from the given column on (or two
// spaces after a longer label), wrapped to fit an 80-column terminal under its first line.
std::string HelpEntry(const std::string& label, std::string_view help, std::size_t column) {
    constexpr std::size_t width = 79;
    std::string text = "  " + label;
    // At least two spaces: where the label ends for a reader (and for the install test).
    text.resize(std::max(text.size() + 2, column), ' ');
    std::size_t lineStart = 0;
    bool lineHasWord = false;
    while (!help.empty()) {
        const std::size_t space = help.find(' ');
        const std::string_view word = help.substr(0, space);
        help.remove_prefix(space == std::string_view::npos ? help.size() : space + 1);
        if (lineHasWord && text.size() + 1 + word.size() - lineStart > width) {
            text += "\n";
            lineStart = text.size();
            text.append(column, ' ');
            lineHasWord = false;
        }
        if (lineHasWord) text += ' ';
        text += word;
        lineHasWord = true;
    }
    return text + "\n";
}

}  // namespace

std::string HelpText() {
    std::string text =
        "Usage: zqk3907-sim [OPTIONS]\n"
        "       zqk3907-sim ctl SOCKET COMMAND...\n"
        "       zqk3907-sim host [--port PATH]... -- COMMAND [ARGS...]\n"
        "Plays the ZQK 3907 measuring instrument on a serial line, for testing host\n"
        "programs. With no options it opens the operator window.\n";
    std::string_view group;
    for (const OptionHelp& option : OptionsHelp()) {
        if (option.group != group) {
            group = option.group;
            text += "\n" + std::string(group) + ":\n";
        }
        text += HelpEntry(option.label, option.help, 26);
    }
    text += "\nControl (while a simulator runs with --control SOCKET):\n";
    for (const ControlCommandInfo& command : ControlCommands()) {
        std::string usage = "zqk3907-sim ctl SOCKET " + std::string(command.name);
        if (!command.args.empty()) usage += " " + std::string(command.args);
        text += HelpEntry(usage, command.help, 45);
    }
    text += "  ctl gives up after 5 s without a reply: ctl --timeout SECONDS SOCKET ...\n";
    text +=
        "  The same over HTTP with --control-http: POST /ctl, one command a request;\n"
        "  GET /state, /events (Server-Sent Events), /healthz and /readyz\n";
    text += "\nExit status:\n";
    for (const auto& [status, meaning] : kExitStatuses) {
        text += HelpEntry(std::to_string(status), meaning, 5);
    }
    return text;
}

}  // namespace zqk
