#include "option_table.hpp"

#include <charconv>

#include "system_ports.hpp"
#include "tcp_port.hpp"

namespace zqk::option_table {

namespace {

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
         parsing.options.instances = ParseNumber(option, value, 1, kMaxInstances,
                                                 "a number of instruments from 1 to 10000");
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

}  // namespace

std::span<const OptionEntry> OptionTable() {
    return kOptions;
}

std::string_view LongName(const OptionEntry& entry) {
    return entry.names.substr(entry.names.rfind(',') + 1);
}

std::string Label(const OptionEntry& entry) {
    std::string label(entry.names);
    if (auto comma = label.find(','); comma != std::string::npos) label.insert(comma + 1, " ");
    if (entry.takes == Takes::Value) label += " " + std::string(entry.valueName);
    if (entry.takes == Takes::OptionalValue) label += " [" + std::string(entry.valueName) + "]";
    return label;
}

}  // namespace zqk::option_table
