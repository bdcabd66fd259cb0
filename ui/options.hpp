#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zqk {

// What the command line asks for.
struct ProgramOptions {
    bool headless = false;
    bool help = false;
    bool version = false;
    // COMn, n from 1 to 9.
    std::optional<int> port;
    std::optional<std::string> device;
    bool pty = false;
    // Where to put a symlink to the pseudo-terminal; empty for none.
    std::string ptyLink;
};

// A command line that cannot be used; the message names the option or value.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

ProgramOptions ParseOptions(std::span<const std::string_view> args);
std::string HelpText();
std::string VersionText();

}  // namespace zqk
