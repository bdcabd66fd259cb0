// The table of the program's options, from which the command line is read, the help is written
// and the options in force are told; for options.cpp.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "options.hpp"

namespace zqk::option_table {

// What the options seen so far have set.
struct Parsing {
    ProgramOptions options;
    // The option that named the port, for the message when another one does.
    std::string_view portOption;
    // --tcp-idle, for the TCP port once it is known.
    std::optional<std::chrono::milliseconds> tcpIdle;
};

enum class Takes { Nothing, Value, OptionalValue };

// What an option of the settings has set, as it would be typed after the option: nullopt while
// at its default, "" for a flag that is given.
using ReadBack = std::optional<std::string> (*)(const ProgramOptions& options);

// One option: its spelling as CLI11 takes it ("-h,--help"), the name of its value, the group of
// the help text it is listed in, its help line, and what it sets. apply gets the long spelling
// for its messages, and an empty value for an optional one not given. readBack, for the settings
// that the window shows (not the port and the mode), reads the setting back.
struct OptionEntry {
    std::string_view names;
    std::string_view valueName;
    Takes takes;
    std::string_view group;
    std::string_view help;
    void (*apply)(std::string_view option, std::string_view value, Parsing& parsing);
    ReadBack readBack = nullptr;
};

// The groups of the help, in its order.
inline constexpr std::string_view kPort = "Port";
inline constexpr std::string_view kMode = "Mode";
inline constexpr std::string_view kTesting = "Testing a host";
inline constexpr std::string_view kInformation = "Information";

// Every option, in the order the help lists them.
std::span<const OptionEntry> OptionTable();

// The long spelling: "--help" of "-h,--help".
std::string_view LongName(const OptionEntry& entry);
// The option as the help writes it: "-h, --help", "--port N", "--pty [LINK]".
std::string Label(const OptionEntry& entry);

}  // namespace zqk::option_table
