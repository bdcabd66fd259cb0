#pragma once

#include <string_view>

namespace zqk {

// What the ports of the system the program runs on are, for the options and their help.
struct SystemPorts {
    // --port N: the highest N, the help line and the words for a bad N.
    int maxComPort;
    std::string_view portHelp;
    std::string_view portRange;
    std::string_view deviceHelp;
    std::string_view ptyHelp;
    // Empty where there are pseudo-terminals; else why not, for --pty's refusal.
    std::string_view noPseudoTerminals;
};

extern const SystemPorts kSystemPorts;

}  // namespace zqk
