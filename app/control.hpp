#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator.hpp"

namespace zqk {

// A command of the control protocol as the help text shows it.
struct ControlCommandInfo {
    std::string_view name;
    // What it takes, as a usage line writes it.
    std::string_view args;
    std::string_view help;
};
// Every command, in the order the help text lists them.
std::vector<ControlCommandInfo> ControlCommands();

// The control protocol, one command a line: get, set, mute, delay, garble, cut, tick, reset,
// frame, power, ping, quit. Every transport (the control socket, a scenario file) runs its
// commands through here.
// Returns the reply: a last line "ok ..." or "error REASON", after one "FIELD VALUE" line a field
// for a bare "get". quit is called for "quit" after the reply is made. A scenario's commands are
// told as such in the events.
std::string RunControlCommand(Simulator& simulator, std::string_view line,
                              const std::function<void()>& quit, bool scenario = false);
// What would be wrong with the command, changing nothing: the reason RunControlCommand would
// give after "error ", or nullopt when it would be carried out.
std::optional<std::string> CheckControlCommand(std::string_view line);

}  // namespace zqk
