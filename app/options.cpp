#include "options.hpp"

#include <charconv>
#include <cmath>

#include "interpreter.hpp"
#include "tcp_port.hpp"

namespace zqk {

namespace {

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

void ParseReplyDelay(std::string_view text, ProgramOptions& options) {
    constexpr int maxMs = 600'000;
    const char* what = "MS or MS:JITTER in milliseconds, each from 0 to 600000";
    auto colon = text.find(':');
    options.replyDelayMs = ParseNumber("--reply-delay", text.substr(0, colon), 0, maxMs, what);
    if (colon != std::string_view::npos) {
        options.replyJitterMs =
            ParseNumber("--reply-delay", text.substr(colon + 1), 0, maxMs, what);
    }
}

}  // namespace

ProgramOptions ParseOptions(std::span<const std::string_view> args) {
    ProgramOptions options;
    auto value = [&](std::size_t& i) -> std::string_view {
        if (i + 1 >= args.size()) throw UsageError(std::string(args[i]) + ": a value is missing");
        return args[++i];
    };
    int ports = 0;
    auto choose = [&](PortChoice port) {
        ++ports;
        options.port = std::move(port);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--port") {
            choose(ComPort{ParseNumber("--port", value(i), 1, 9, "a port number from 1 to 9")});
        } else if (arg == "--device") {
            choose(DevicePort{std::string(value(i))});
        } else if (arg == "--pty") {
            PtyPort pty;
            // LINK is optional: the next word is it unless it is another option.
            if (i + 1 < args.size() && !args[i + 1].starts_with("-")) pty.link = args[++i];
            choose(pty);
        } else if (arg == "--tcp") {
            std::string text(value(i));
            TcpListen tcp;
            if (!ParseTcpAddress(text, tcp.host, tcp.port)) {
                throw UsageError("--tcp: '" + text +
                                 "' is not [HOST:]PORT with PORT from 0 to 65535");
            }
            choose(tcp);
        } else if (arg == "--seed") {
            options.seed = ParseNumber<std::uint64_t>(
                "--seed", value(i), 0, UINT64_MAX, "a whole number from 0 to 18446744073709551615");
        } else if (arg == "--speed") {
            options.speed =
                ParseNumber("--speed", value(i), 0.01, 1000.0, "a factor from 0.01 to 1000");
        } else if (arg == "--pace") {
            options.pace = true;
        } else if (arg == "--reply-delay") {
            ParseReplyDelay(value(i), options);
        } else if (arg == "--poll-ms") {
            options.pollMs = ParseNumber("--poll-ms", value(i), 0, 60'000,
                                         "a number of milliseconds from 0 to 60000");
        } else if (arg == "--transcript") {
            options.transcript = value(i);
            if (options.transcript.empty())
                throw UsageError("--transcript: the file name is empty");
        } else if (arg == "--control") {
            options.control = value(i);
            if (options.control.empty()) throw UsageError("--control: the socket path is empty");
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "' (see --help)");
        }
    }
    if (ports > 1) throw UsageError("--port, --device, --pty and --tcp: choose one");
    if (options.headless && ports == 0 && !options.help && !options.version) {
        throw UsageError(
            "--headless needs a port: --port N, --device PATH, --pty [LINK] or --tcp PORT");
    }
    return options;
}

std::string HelpText() {
    return R"(Usage: zqk3907-sim [OPTIONS]
Plays the ZQK 3907 measuring instrument on a serial line, for testing host programs.
With no options it opens the operator window.

Port:
  --port N                serve COMn, that is /dev/ttyS(N-1); N from 1 to 9
  --device PATH           serve any serial device (/dev/ttyUSB0, /dev/pts/7, a symlink)
  --pty [LINK]            serve a new pseudo-terminal; with LINK, a symlink to it
  --tcp [HOST:]PORT       serve over TCP, one host at a time (HOST defaults to 127.0.0.1)

Mode:
  --headless              no window: events go to standard output, one a line

Testing a host:
  --seed N                draw readings from a generator seeded with N, not the clock
  --speed F               run the measurement clock F times as fast (0.01 to 1000)
  --pace                  send at 9600 baud on a pseudo-terminal or TCP, as the line would
  --reply-delay MS[:J]    wait MS ms, plus a random 0..J ms, before each command's replies
  --poll-ms N             start a poll step every N ms (default 35; 0: without pause)
  --transcript FILE       append every event to FILE as JSON Lines
  --control SOCKET        take control commands on a Unix socket (see below)

Information:
  -h, --help              show this help and exit
  --version               show the version and exit

Control (while a simulator runs with --control SOCKET):
  zqk3907-sim ctl SOCKET get [FIELD]         read the instrument's fields
  zqk3907-sim ctl SOCKET set FIELD VALUE     change one, as if the host had
  zqk3907-sim ctl SOCKET mute on|off         stop (resume) answering the host
  zqk3907-sim ctl SOCKET delay MS            add MS ms before each reply
  zqk3907-sim ctl SOCKET garble N            flip a bit in each of the next N replies
  zqk3907-sim ctl SOCKET cut MS              pull the cable for MS ms
  zqk3907-sim ctl SOCKET tick N              run N clock ticks now
  zqk3907-sim ctl SOCKET quit                stop the simulator
)";
}

std::string VersionText() {
    return std::string("zqk3907-sim ") + ZQK_VERSION + "\nsimulates " + std::string(kIdentity) +
           "\n";
}

std::string ChangedOptions(const ProgramOptions& options) {
    const ProgramOptions defaults;
    std::string changed;
    auto add = [&](bool differs, const std::string& text) {
        if (differs) changed += (changed.empty() ? "" : " ") + text;
    };
    auto number = [](double value) {
        char buf[32];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    };
    add(options.seed.has_value(), "--seed " + std::to_string(options.seed.value_or(0)));
    add(options.speed != defaults.speed, "--speed " + number(options.speed));
    add(options.pace, "--pace");
    add(options.replyDelayMs != 0 || options.replyJitterMs != 0,
        "--reply-delay " + std::to_string(options.replyDelayMs) +
            (options.replyJitterMs ? ":" + std::to_string(options.replyJitterMs) : ""));
    add(options.pollMs != defaults.pollMs, "--poll-ms " + std::to_string(options.pollMs));
    add(!options.transcript.empty(), "--transcript " + options.transcript);
    add(!options.control.empty(), "--control " + options.control);
    return changed;
}

Simulator::Options SimulatorOptionsFor(const ProgramOptions& options) {
    Simulator::Options sim;
    sim.pollInterval = std::chrono::milliseconds(options.pollMs);
    sim.clockPeriod = std::chrono::duration_cast<MeasurementClock::Clock::duration>(
        std::chrono::duration<double>(1.0 / options.speed));
    sim.replyDelay = std::chrono::milliseconds(options.replyDelayMs);
    sim.replyJitter = std::chrono::milliseconds(options.replyJitterMs);
    return sim;
}

std::unique_ptr<RandomSource> RandomFor(const ProgramOptions& options) {
    if (options.seed) return std::make_unique<SeededRandom>(*options.seed);
    return std::make_unique<ClockSeededRandom>();
}

}  // namespace zqk
