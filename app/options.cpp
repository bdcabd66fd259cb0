#include "options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "event_log.hpp"
#include "interpreter.hpp"
#include "system_ports.hpp"
#include "tcp_port.hpp"

namespace zqk {

namespace {

// What the options seen so far have set.
struct Parsing {
    ProgramOptions options;
    // The option that named the port, for the message when another one does.
    std::string_view portOption;
    // --tcp-idle, for the TCP port once it is known.
    std::optional<std::chrono::milliseconds> tcpIdle;
};

void Choose(std::string_view option, PortChoice port, Parsing& parsing) {
    if (parsing.options.port) {
        const std::string first(parsing.portOption);
        throw UsageError(first == option
                             ? first + " given twice: choose one port"
                             : first + " and " + std::string(option) + ": choose one port");
    }
    parsing.options.port = std::move(port);
    parsing.portOption = option;
}

// --tcp and --rfc2217: "[HOST:]PORT", or "PORT+" for a port an instrument.
void ChooseListen(std::string_view option, std::string_view value, bool rfc2217, Parsing& parsing) {
    TcpListen tcp;
    tcp.rfc2217 = rfc2217;
    const bool inSequence = value.ends_with('+');
    if (inSequence) value.remove_suffix(1);
    if (!ParseTcpAddress(std::string(value), tcp.host, tcp.port)) {
        throw UsageError(std::string(option) + ": '" + std::string(value) +
                         "' is not [HOST:]PORT with PORT from 0 to 65535");
    }
    Choose(option, tcp, parsing);
    parsing.options.tcpPortsInSequence = inSequence;
}

void ParseReplyDelay(std::string_view option, std::string_view text, Parsing& parsing) {
    constexpr int maxMs = 600'000;
    const char* what = "MS or MS:JITTER in milliseconds, each from 0 to 600000";
    auto colon = text.find(':');
    parsing.options.replyDelayMs = ParseNumber(option, text.substr(0, colon), 0, maxMs, what);
    if (colon != std::string_view::npos) {
        parsing.options.replyJitterMs = ParseNumber(option, text.substr(colon + 1), 0, maxMs, what);
    }
}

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

// A number as typed: the shortest text that reads back as it.
std::string Number(double value) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::optional<std::string> Flag(bool given) {
    return given ? std::optional<std::string>("") : std::nullopt;
}

std::optional<std::string> Text(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
}

const std::string kPollHelp = "a poll step every N ms (default " +
                              std::to_string(kPollInterval.count()) + "; 0: back to back)";

constexpr std::string_view kPort = "Port";
constexpr std::string_view kMode = "Mode";
constexpr std::string_view kTesting = "Testing a host";
constexpr std::string_view kInformation = "Information";

const OptionEntry kOptions[] = {
    {"--port", "N", Takes::Value, kPort, kSystemPorts.portHelp,
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         Choose(option,
                ComPort{
                    ParseNumber(option, value, 1, kSystemPorts.maxComPort, kSystemPorts.portRange)},
                parsing);
     }},
    {"--device", "PATH", Takes::Value, kPort, kSystemPorts.deviceHelp,
     [](std::string_view option, std::string_view path, Parsing& parsing) {
         Choose(option, DevicePort{std::string(path)}, parsing);
     }},
    {"--pty", "LINK", Takes::OptionalValue, kPort, kSystemPorts.ptyHelp,
     [](std::string_view option, std::string_view link, Parsing& parsing) {
         if (!kSystemPorts.noPseudoTerminals.empty()) {
             throw UsageError(std::string(option) + ": " +
                              std::string(kSystemPorts.noPseudoTerminals));
         }
         // CLI11 takes "-" and "-5" for values, but a word with a leading dash is never LINK.
         if (link.starts_with('-')) {
             throw UsageError(std::string(option) + ": LINK may not start with '-': '" +
                              std::string(link) + "'");
         }
         Choose(option, PtyPort{std::string(link)}, parsing);
     }},
    {"--tcp", "[HOST:]PORT", Takes::Value, kPort,
     "serve over TCP, one host at a time; HOST defaults to 127.0.0.1",
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         ChooseListen(option, value, false, parsing);
     }},
    {"--rfc2217", "[HOST:]PORT", Takes::Value, kPort,
     "serve over TCP as an RFC 2217 serial port (Telnet), one host at a time, as --tcp",
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         ChooseListen(option, value, true, parsing);
     }},
    {"--tcp-idle", "S", Takes::Value, kPort,
     "close a TCP host that neither sends nor reads for S seconds (default: never)",
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         const double seconds =
             ParseNumber(option, value, 0.1, 86'400.0, "a number of seconds from 0.1 to 86400");
         parsing.tcpIdle =
             std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
     },
     [](const ProgramOptions& options) -> std::optional<std::string> {
         const auto* tcp = options.port ? std::get_if<TcpListen>(&*options.port) : nullptr;
         if (!tcp || !tcp->idleLimit) return std::nullopt;
         return Number(std::chrono::duration<double>(*tcp->idleLimit).count());
     }},
    {"--headless", "", Takes::Nothing, kMode,
     "no window: events go to standard output, one a line; needs a port option",
     [](std::string_view, std::string_view, Parsing& parsing) { parsing.options.headless = true; }},
    {"--instances", "N", Takes::Value, kMode,
     "serve N instruments (headless): --pty LINK%d or --tcp PORT+ gives each its own port",
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         parsing.options.instances =
             ParseNumber(option, value, 1, kMaxInstances, "a number of instruments from 1 to 4096");
         parsing.options.numbered = true;
     }},
    {"--seed", "N", Takes::Value, kTesting, "seed the readings' generator with N, not the clock",
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         parsing.options.seed = ParseNumber<std::uint64_t>(
             option, value, 0, UINT64_MAX, "a whole number from 0 to 18446744073709551615");
     },
     [](const ProgramOptions& options) -> std::optional<std::string> {
         if (!options.seed) return std::nullopt;
         return std::to_string(*options.seed);
     }},
    {"--speed", "F", Takes::Value, kTesting,
     "run the measurement clock F times as fast (0.01-1000)",
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         parsing.options.speed =
             ParseNumber(option, value, 0.01, 1000.0, "a factor from 0.01 to 1000");
     },
     [](const ProgramOptions& options) -> std::optional<std::string> {
         if (options.speed == ProgramOptions{}.speed) return std::nullopt;
         return Number(options.speed);
     }},
    {"--pace", "", Takes::Nothing, kTesting,
     "send at 9600 baud on a pseudo-terminal or TCP, as the line would",
     [](std::string_view, std::string_view, Parsing& parsing) { parsing.options.pace = true; },
     [](const ProgramOptions& options) { return Flag(options.pace); }},
    {"--lenient-line", "", Takes::Nothing, kTesting,
     "pass bytes untouched when the host's line settings differ (still said once)",
     [](std::string_view, std::string_view, Parsing& parsing) {
         parsing.options.lenientLine = true;
     },
     [](const ProgramOptions& options) { return Flag(options.lenientLine); }},
    {"--reply-delay", "MS[:J]", Takes::Value, kTesting,
     "wait MS ms, plus a random 0..J ms, before each command's replies", ParseReplyDelay,
     [](const ProgramOptions& options) -> std::optional<std::string> {
         if (options.replyDelayMs == 0 && options.replyJitterMs == 0) return std::nullopt;
         return std::to_string(options.replyDelayMs) +
                (options.replyJitterMs ? ":" + std::to_string(options.replyJitterMs) : "");
     }},
    {"--poll-ms", "N", Takes::Value, kTesting, kPollHelp,
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         parsing.options.pollMs =
             ParseNumber(option, value, 0, 60'000, "a number of milliseconds from 0 to 60000");
     },
     [](const ProgramOptions& options) -> std::optional<std::string> {
         if (options.pollMs == ProgramOptions{}.pollMs) return std::nullopt;
         return std::to_string(options.pollMs);
     }},
    {"--transcript", "FILE", Takes::Value, kTesting, "append every event to FILE as JSON Lines",
     [](std::string_view, std::string_view file, Parsing& parsing) {
         parsing.options.transcript = file;
     },
     [](const ProgramOptions& options) { return Text(options.transcript); }},
    {"--control", "SOCKET", Takes::Value, kTesting,
     "take control commands on a Unix socket (see below)",
     [](std::string_view, std::string_view socket, Parsing& parsing) {
         parsing.options.control = socket;
     },
     [](const ProgramOptions& options) { return Text(options.control); }},
    {"--scenario", "FILE", Takes::Value, kTesting,
     "run FILE's control commands, one a line, at their times: SECONDS COMMAND",
     [](std::string_view option, std::string_view file, Parsing& parsing) {
         try {
             parsing.options.scenario = LoadScenario(std::string(file));
         } catch (const ScenarioError& e) {
             throw UsageError(std::string(option) + ": " + e.what());
         }
         parsing.options.scenarioFile = file;
     },
     [](const ProgramOptions& options) { return Text(options.scenarioFile); }},
    {"--control-http", "[HOST:]PORT", Takes::Value, kTesting,
     "take control commands, and give the state and the events, over HTTP (see below); HOST "
     "defaults to 127.0.0.1, any other needs --control-token-file",
     [](std::string_view option, std::string_view value, Parsing& parsing) {
         HttpAddress address;
         if (!ParseTcpAddress(std::string(value), address.host, address.port)) {
             throw UsageError(std::string(option) + ": '" + std::string(value) +
                              "' is not [HOST:]PORT with PORT from 0 to 65535");
         }
         parsing.options.controlHttp = address;
     },
     [](const ProgramOptions& options) -> std::optional<std::string> {
         if (!options.controlHttp) return std::nullopt;
         return options.controlHttp->host + ":" + std::to_string(options.controlHttp->port);
     }},
    {"--control-token-file", "FILE", Takes::Value, kTesting,
     "HTTP control clients must send the token on FILE's first line (a file of yours alone)",
     [](std::string_view, std::string_view file, Parsing& parsing) {
         parsing.options.controlTokenFile = file;
     },
     [](const ProgramOptions& options) { return Text(options.controlTokenFile); }},
    {"-h,--help", "", Takes::Nothing, kInformation, "show this help and exit",
     [](std::string_view, std::string_view, Parsing& parsing) { parsing.options.help = true; }},
    {"--version", "", Takes::Nothing, kInformation, "show the version and exit",
     [](std::string_view, std::string_view, Parsing& parsing) { parsing.options.version = true; }},
};

std::string_view LongName(const OptionEntry& entry) {
    return entry.names.substr(entry.names.rfind(',') + 1);
}

// The option as the help writes it: "-h, --help", "--port N", "--pty [LINK]".
std::string Label(const OptionEntry& entry) {
    std::string label(entry.names);
    if (auto comma = label.find(','); comma != std::string::npos) label.insert(comma + 1, " ");
    if (entry.takes == Takes::Value) label += " " + std::string(entry.valueName);
    if (entry.takes == Takes::OptionalValue) label += " [" + std::string(entry.valueName) + "]";
    return label;
}

// CLI11's stand-in for an optional value that was not given. No word of a command line can
// hold a NUL, so this cannot be a value that was typed, not even an empty one.
const std::string kNoValue(1, '\0');

// Checks what CLI11 collected for one occurrence of the option, then applies it.
void Apply(const OptionEntry& entry, const std::string& collected, Parsing& parsing) {
    const std::string option(LongName(entry));
    std::string_view value = collected;
    if (entry.takes == Takes::Nothing) {
        // CLI11 hands a flag "true", or what followed '=' as in --pace=no.
        if (value != "true") throw UsageError(option + " takes no value");
        value = {};
    } else if (value == kNoValue) {
        value = {};
    } else if (value.empty()) {
        throw UsageError(option + ": " + std::string(entry.valueName) + " is empty");
    }
    entry.apply(LongName(entry), value, parsing);
}

// Each of several instruments needs a port and a transcript of its own.
void CheckInstances(const ProgramOptions& options) {
    if (options.help || options.version) return;
    const int n = options.instances;
    if (options.tcpPortsInSequence) {
        const auto& tcp = std::get<TcpListen>(*options.port);
        const std::string option = tcp.rfc2217 ? "--rfc2217" : "--tcp";
        if (tcp.port == 0) throw UsageError(option + ": PORT+ starts from a port, not 0");
        if (tcp.port + n - 1 > 65535) {
            throw UsageError(option + ": " + std::to_string(n) + " ports from " +
                             std::to_string(tcp.port) + " go past 65535");
        }
    }
    if (!options.numbered) return;
    if (!options.headless) throw UsageError("--instances: only with --headless");
    auto once = [](const std::string& text) {
        const auto at = text.find("%d");
        return at != std::string::npos && text.find("%d", at + 2) == std::string::npos;
    };
    const PortChoice& port = *options.port;
    const auto* pty = std::get_if<PtyPort>(&port);
    const auto* tcp = std::get_if<TcpListen>(&port);
    const bool ownPorts = (pty && (pty->link.empty() || once(pty->link))) ||
                          (tcp && (tcp->port == 0 || options.tcpPortsInSequence));
    if (!ownPorts) {
        throw UsageError(
            "--instances: each instrument needs a port of its own: --pty, --pty "
            "LINK%d, --tcp 0 or --tcp PORT+ (or --rfc2217 likewise)");
    }
    if (!options.transcript.empty() && !once(options.transcript)) {
        throw UsageError(
            "--instances: each instrument needs a transcript of its own: put %d "
            "once in FILE");
    }
}

}  // namespace

ProgramOptions ParseOptions(std::span<const std::string_view> args) {
    Parsing parsing;
    CLI::App app;
    app.set_help_flag();  // -h and --help are in the table: the help text is HelpText()
    app.allow_extras();   // to name an unknown option in this program's words
    for (const OptionEntry& entry : kOptions) {
        CLI::Option* option =
            app.add_option(std::string(entry.names), [&](const CLI::results_t& results) {
                Apply(entry, results.front(), parsing);
                return true;
            });
        // Each occurrence on its own, in the order given, so that a second port is seen.
        option->trigger_on_parse();
        switch (entry.takes) {
            case Takes::Nothing:
                option->expected(0);
                break;
            case Takes::Value:
                option->expected(1);
                break;
            case Takes::OptionalValue:
                option->expected(0, 1)->default_str(kNoValue);
                break;
        }
    }
    try {
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::ArgumentMismatch&) {
        // An option takes the next word whatever it is, so only the last one can lack its value.
        const std::string_view last = args.back();
        throw UsageError(std::string(last.substr(0, last.find('='))) + ": a value is missing");
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        const std::string& word = extras.front();
        const bool option = word.size() > 1 && word.starts_with('-');
        throw UsageError((option ? "unknown option '" : "unexpected argument '") + word +
                         "' (see --help)");
    }

    ProgramOptions& options = parsing.options;
    if (parsing.tcpIdle) {
        auto* tcp = options.port ? std::get_if<TcpListen>(&*options.port) : nullptr;
        if (!tcp) throw UsageError("--tcp-idle: only with --tcp or --rfc2217");
        tcp->idleLimit = parsing.tcpIdle;
    }
    if (options.headless && !options.port && !options.help && !options.version) {
        std::vector<std::string> ports;
        for (const OptionEntry& entry : kOptions) {
            // --tcp-idle goes with a port; it is none.
            if (entry.group == kPort && entry.names != "--tcp-idle") ports.push_back(Label(entry));
        }
        std::string message = "--headless needs a port: ";
        for (std::size_t i = 0; i < ports.size(); ++i) {
            message += (i == 0 ? "" : i + 1 < ports.size() ? ", " : " or ") + ports[i];
        }
        throw UsageError(message);
    }
    CheckInstances(options);
    if (!options.controlTokenFile.empty() && !options.controlHttp) {
        throw UsageError("--control-token-file: only with --control-http");
    }
    if (options.controlHttp && options.controlTokenFile.empty() &&
        !IsLoopback(options.controlHttp->host)) {
        throw UsageError("--control-http: " + options.controlHttp->host +
                         " can be reached from other machines: give --control-token-file FILE "
                         "with the token clients must send");
    }
    return options;
}

ProgramOptions InstanceOptions(const ProgramOptions& options, int index) {
    ProgramOptions one = options;
    one.instances = 1;
    one.numbered = false;
    one.tcpPortsInSequence = false;
    one.control.clear();
    if (options.controlHttp) {
        const std::size_t share =
            (std::size_t{64} << 20) / static_cast<std::size_t>(options.instances);
        one.keptEventBytes = std::clamp(share, std::size_t{64} << 10, EventLog::kMaxBytes);
    }
    one.controlHttp.reset();
    one.controlTokenFile.clear();
    const std::string number = std::to_string(index);
    auto numbered = [&](std::string& text) {
        if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, number);
    };
    numbered(one.transcript);
    if (auto* pty = one.port ? std::get_if<PtyPort>(&*one.port) : nullptr) numbered(pty->link);
    if (auto* tcp = one.port ? std::get_if<TcpListen>(&*one.port) : nullptr;
        tcp && options.tcpPortsInSequence) {
        tcp->port = static_cast<std::uint16_t>(tcp->port + index);
    }
    if (one.seed) *one.seed += static_cast<std::uint64_t>(index);
    return one;
}

std::vector<OptionHelp> OptionsHelp() {
    std::vector<OptionHelp> list;
    for (const OptionEntry& entry : kOptions)
        list.push_back({entry.group, Label(entry), entry.help});
    return list;
}

std::string VersionText() {
    return std::string("zqk3907-sim ") + ZQK_VERSION + "\nsimulates " + std::string(kIdentity) +
           "\n";
}

std::string ChangedOptions(const ProgramOptions& options) {
    std::string changed;
    for (const OptionEntry& entry : kOptions) {
        const auto value = entry.readBack ? entry.readBack(options) : std::nullopt;
        if (!value) continue;
        if (!changed.empty()) changed += ' ';
        changed += LongName(entry);
        if (!value->empty()) changed += ' ' + *value;
    }
    return changed;
}

}  // namespace zqk
