#include "options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

#include "event_log.hpp"
#include "interpreter.hpp"
#include "option_table.hpp"

namespace zqk {

namespace {

using option_table::Label;
using option_table::LongName;
using option_table::OptionEntry;
using option_table::OptionTable;
using option_table::Parsing;
using option_table::Takes;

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
        // Tested before the check for empty text, since both end up as an empty view: a value left
        // out is allowed here, while one given as empty is refused below.
        value = {};
    } else if (value.empty()) {
        throw UsageError(option + ": " + std::string(entry.valueName) + " is empty");
    }
    // Passes the view from the table and not the local string option, because Choose keeps the
    // view after this function has returned.
    entry.apply(LongName(entry), value, parsing);
}

// Each of several instruments needs a port and a transcript of its own.
void CheckInstances(const ProgramOptions& options) {
    // Asking for help or the version works even beside a combination that would be refused below.
    if (options.help || options.version) return;
    const int n = options.instances;
    if (options.tcpPortsInSequence) {
        const auto& tcp = std::get<TcpListen>(*options.port);
        const std::string option = tcp.rfc2217 ? "--rfc2217" : "--tcp";
        if (tcp.port == 0) throw UsageError(option + ": PORT+ starts from a port, not 0");
        // The last port is port + n - 1: from 65000, 536 instruments end exactly at 65535 and
        // pass, while 537 do not. This runs before the test of numbered, so PORT+ is checked
        // without --instances too.
        if (tcp.port + n - 1 > 65535) {
            throw UsageError(option + ": " + std::to_string(n) + " ports from " +
                             std::to_string(tcp.port) + " go past 65535");
        }
    }
    if (!options.numbered) return;
    if (!options.headless) throw UsageError("--instances: only with --headless");
    // True for exactly one "%d": "run%d.log" passes, "run.log" and "%d-%d" do not. InstanceOptions
    // replaces only the first one, so a second would stay in the name as it is.
    auto once = [](const std::string& text) {
        const auto at = text.find("%d");
        return at != std::string::npos && text.find("%d", at + 2) == std::string::npos;
    };
    const PortChoice& port = *options.port;
    const auto* pty = std::get_if<PtyPort>(&port);
    const auto* tcp = std::get_if<TcpListen>(&port);
    // An empty link makes no symlink and port 0 picks a free port, so neither can clash between
    // instruments. A COM port or a device path names a single line and is refused here.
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
    for (const OptionEntry& entry : OptionTable()) {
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
        for (const OptionEntry& entry : OptionTable()) {
            // --tcp-idle goes with a port; it is none.
            if (entry.group == option_table::kPort && entry.names != "--tcp-idle")
                ports.push_back(Label(entry));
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
    for (const OptionEntry& entry : OptionTable())
        list.push_back({entry.group, Label(entry), entry.help});
    return list;
}

std::string VersionText() {
    return std::string("zqk3907-sim ") + ZQK_VERSION + "\nsimulates " + std::string(kIdentity) +
           "\n";
}

std::string ChangedOptions(const ProgramOptions& options) {
    std::string changed;
    for (const OptionEntry& entry : OptionTable()) {
        const auto value = entry.readBack ? entry.readBack(options) : std::nullopt;
        if (!value) continue;
        if (!changed.empty()) changed += ' ';
        changed += LongName(entry);
        if (!value->empty()) changed += ' ' + *value;
    }
    return changed;
}

}  // namespace zqk
