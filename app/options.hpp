#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "port_choice.hpp"
#include "scenario.hpp"
#include "simulator.hpp"

namespace zqk {

// Where control over HTTP listens; port 0 picks a free one.
struct HttpAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool operator==(const HttpAddress&) const = default;
};

// What the command line asks for.
struct ProgramOptions {
    bool headless = false;
    bool help = false;
    bool version = false;
    // The port named on the command line, if any.
    std::optional<PortChoice> port;

    // Draws from a generator seeded once, instead of the clock.
    std::optional<std::uint64_t> seed;
    // How many times faster than real time the measurement clock runs.
    double speed = 1.0;
    // Send at the line's own rate on lines that have none (pseudo-terminal, TCP).
    bool pace = false;
    // Bytes pass untouched when the host's line settings differ from the instrument's.
    bool lenientLine = false;
    int replyDelayMs = 0;
    int replyJitterMs = 0;
    int pollMs = static_cast<int>(kPollInterval.count());
    std::string transcript;
    // A Unix socket on which a test may steer the instrument.
    std::string control;
    // Control commands at set times from the port's opening, read and checked at start.
    std::string scenarioFile;
    std::vector<ScenarioStep> scenario;
    // Control commands, state and events over HTTP, and the file with the token it needs.
    std::optional<HttpAddress> controlHttp;
    std::string controlTokenFile;
    // Bytes of this instrument's events kept for control over HTTP, which the process serves
    // for every instrument; 0: none kept.
    std::size_t keptEventBytes = 0;

    // Instruments served by one process, each on a port and with a transcript of its own, all
    // numbered (@0 ...) when --instances is given, even as 1.
    int instances = 1;
    bool numbered = false;
    // --tcp PORT+: instrument i listens on PORT + i.
    bool tcpPortsInSequence = false;
};

// A command line that cannot be used; the message names the option or value.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// text as a number from min to max, all of it; otherwise UsageError naming option, the text and
// what it should be.
template <typename Number>
Number ParseNumber(std::string_view option, std::string_view text, Number min, Number max,
                   std::string_view what) {
    Number value{};
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || err != std::errc() || end != text.data() + text.size() || !(value >= min) ||
        !(value <= max)) {
        throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not " +
                         std::string(what));
    }
    return value;
}

ProgramOptions ParseOptions(std::span<const std::string_view> args);

// An option as --help lists it: its group, its spelling with its value ("--port N"), its help.
struct OptionHelp {
    std::string_view group;
    std::string label;
    std::string_view help;
};
// Every option, in the order --help lists them.
std::vector<OptionHelp> OptionsHelp();
std::string HelpText();
std::string VersionText();

// The options that differ from their defaults, as they would be typed, in the order --help lists
// them; empty when none do.
std::string ChangedOptions(const ProgramOptions& options);

// The most instruments one process serves.
inline constexpr int kMaxInstances = 10000;
// What instrument `index` of options.instances runs with: "%d" in the pseudo-terminal's link and
// in the transcript's name replaced by index, TCP port PORT + index (or a free one each for 0),
// seed + index, and no control socket or HTTP control (the process has one for all), but the
// events kept for it: 64 MiB shared, from 64 KiB to 4 MiB an instrument.
ProgramOptions InstanceOptions(const ProgramOptions& options, int index);

}  // namespace zqk
