/*
 * Carries out one text command at a time through a table that pairs each command word with a
 * handler. Run cuts the line into word and arguments, finds the row, reports the line as an event,
 * calls the handler and, if that asked for it, calls quit after the reply is made. The same path
 * with a null simulator checks a command, so checking and running share their parsing and their
 * error texts. Handlers must therefore test the simulator pointer before they use it.
 */
#include "control.hpp"

#include <algorithm>
#include <charconv>

#include "text_forms.hpp"

namespace zqk {

namespace {

using Reply = std::string;

// Command word, then the rest of the line after one space.
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view line) {
    // Splits at the first space alone: "set Running true" gives "set" and "Running true", which
    // Set splits again. Further spaces stay in the rest, so "ping" with one trailing space passes
    // with empty args, while two trailing spaces are a usage error.
    auto space = line.find(' ');
    if (space == std::string_view::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

// simulator is null when a command is only checked (a scenario's, before the run): a handler
// then answers as it would, changing nothing.
struct Context {
    Simulator* simulator;
    std::string_view args;
    bool quit = false;
};

struct Command;
using Handler = Reply (*)(Context&, const Command&);

// One row of the protocol: what it is called and takes, what it does, and how.
struct Command {
    ControlCommandInfo info;
    Handler run;
    // For the commands that take one count (milliseconds, replies or ticks): its largest value
    // and what to do with it.
    int max = 0;
    // Set on the rows that run Counted, which calls it without a null test; Usage prints the range
    // when it is there.
    Reply (*act)(Simulator&, int) = nullptr;
};

// For tick it gives "error usage: tick N (0 to 1000000)", and for reset, which takes nothing,
// "error usage: reset".
std::string Usage(const Command& command) {
    std::string usage(command.info.name);
    if (!command.info.args.empty()) usage += " " + std::string(command.info.args);
    if (command.act) usage += " (0 to " + std::to_string(command.max) + ")";
    return "error usage: " + usage;
}

Reply Get(Context& c, const Command&) {
    // One snapshot for the whole reply, so the fields of a bare get belong to the same moment; a
    // check reads a default dev.
    const dev d = c.simulator ? c.simulator->Snapshot() : dev{};
    if (c.args.empty()) {
        Reply all;
        for (const FieldInfo& field : Fields()) {
            all += std::string(field.name) + " " + EscapeText(field.text(d)) + "\n";
        }
        return all + "ok";
    }
    const FieldInfo* field = FindField(c.args);
    if (!field) return "error unknown field '" + EscapeText(c.args) + "'";
    return "ok " + EscapeText(field->text(d));
}

Reply Set(Context& c, const Command&) {
    auto [name, text] = SplitFirst(c.args);
    const FieldInfo* field = FindField(name);
    if (!field) return "error unknown field '" + EscapeText(name) + "'";
    auto value = UnescapeText(text);
    if (!value) return "error a stray backslash in the value";
    // A check sets the value on this throwaway dev, so field->set can judge it while no instrument
    // changes.
    dev scratch;
    if (!(c.simulator ? c.simulator->SetField(*field, *value) : field->set(scratch, *value))) {
        return "error " + std::string(name) + " takes " +
               (name == "Running" ? "true or false"
                                  : "a 32-bit integer as the host's T does: decimal, or hex after "
                                    "$, x or 0x");
    }
    return "ok";
}

Reply Mute(Context& c, const Command& command) {
    if (c.args != "on" && c.args != "off") return Usage(command);
    if (c.simulator) c.simulator->Faults().SetMuted(c.args == "on");
    return "ok";
}

Reply Power(Context& c, const Command& command) {
    if (c.args != "on" && c.args != "off") return Usage(command);
    if (c.simulator) c.simulator->SetPower(c.args == "on");
    return "ok";
}

Reply Reset(Context& c, const Command& command) {
    if (!c.args.empty()) return Usage(command);
    if (c.simulator) c.simulator->Reset();
    return "ok";
}

Reply Frame(Context& c, const Command& command) {
    if (!c.args.empty()) return Usage(command);
    // Whether a frame can go depends on the state at run time, so a check lets the command pass.
    if (c.simulator && !c.simulator->SendTestFrame()) {
        return c.simulator->IsOpen() ? "error the instrument is switched off"
                                     : "error the port is not open";
    }
    return "ok";
}

Reply Counted(Context& c, const Command& command) {
    int n = 0;
    // Digits only: from_chars would take a minus sign, as in "-0".
    const bool digits = !c.args.empty() && std::all_of(c.args.begin(), c.args.end(),
                                                       [](char d) { return d >= '0' && d <= '9'; });
    // from_chars still has to catch overflow: "99999999999" is digits throughout but gives an
    // error, "1000001" converts and then fails the limit of tick, and "007" is taken as 7.
    auto [end, err] = std::from_chars(c.args.data(), c.args.data() + c.args.size(), n);
    if (!digits || err != std::errc() || n > command.max) return Usage(command);
    return c.simulator ? command.act(*c.simulator, n) : "ok";
}

Reply Ping(Context& c, const Command& command) {
    return c.args.empty() ? "ok" : Usage(command);
}

Reply Quit(Context& c, const Command& command) {
    if (!c.args.empty()) return Usage(command);
    // Just a flag: Run calls quit once the reply exists, and a check, which passes no quit to
    // call, stops nothing.
    c.quit = true;
    return "ok";
}

// One hour in milliseconds.
constexpr int kMaxMs = 3'600'000;
constexpr int kMaxCount = 1'000'000;

// The order here is also that of ControlCommands and of the list in the unknown-command reply.
// Rows that take no count leave max at 0 and act null. Lookup, checking and usage texts read this
// table, so a new command needs a row and a handler.
const Command kCommands[] = {
    {{"get", "[FIELD]", "read the instrument's fields"}, Get},
    {{"set", "FIELD VALUE", "set one, as the host would"}, Set},
    {{"mute", "on|off", "stop (resume) answering the host"}, Mute},
    {{"delay", "MS", "add MS ms before each reply"},
     Counted,
     kMaxMs,
     [](Simulator& s, int ms) {
         s.Faults().SetExtraDelay(std::chrono::milliseconds(ms));
         return Reply("ok");
     }},
    {{"garble", "N", "flip a bit in the next N replies"},
     Counted,
     kMaxCount,
     [](Simulator& s, int n) {
         s.Faults().Garble(n);
         return Reply("ok");
     }},
    {{"cut", "MS", "pull the cable for MS ms"},
     Counted,
     kMaxMs,
     [](Simulator& s, int ms) {
         s.Faults().Cut(std::chrono::milliseconds(ms));
         return Reply("ok");
     }},
    {{"tick", "N", "run N clock ticks now"},
     Counted,
     kMaxCount,
     [](Simulator& s, int n) {
         // Ticks that ClockTick answers with false are run but not counted: "tick 5" with two of
         // them replies "ok 3".
         int advanced = 0;
         for (int i = 0; i < n; ++i) advanced += s.ClockTick() ? 1 : 0;
         return "ok " + std::to_string(advanced);
     }},
    {{"reset", "", "the instrument as at program start, the line kept open"}, Reset},
    {{"frame", "", "send the test frame"}, Frame},
    {{"power", "off|on", "switch the instrument off (on again, as at program start)"}, Power},
    {{"ping", "", "answer ok and note nothing (a health check)"}, Ping},
    {{"quit", "", "stop the simulator"}, Quit},
};

std::string CommandNames() {
    std::string names;
    for (const Command& command : kCommands) {
        names += (names.empty() ? "" : ", ") + std::string(command.info.name);
    }
    return names;
}

const Command* FindCommand(std::string_view word) {
    // The match is exact, case included; an empty line has an empty word and ends as an unknown
    // command.
    const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                       [word](const Command& c) { return c.info.name == word; });
    return command == std::end(kCommands) ? nullptr : command;
}

Reply Run(Simulator* simulator, std::string_view line, const std::function<void()>& quit,
          bool scenario) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto [word, args] = SplitFirst(line);
    const Command* command = FindCommand(word);
    // A health check asks every few seconds and changes nothing: its lines would bury the
    // host's in the events.
    if (simulator && (!command || command->run != Ping)) {
        // Reported before the handler runs, so the command stands ahead of what it causes. Unknown
        // commands are reported too.
        simulator->ReportControl(std::string(line), scenario);
    }
    Context context{simulator, args};
    Reply reply = !command
                      ? "error unknown command '" + EscapeText(word) + "' (" + CommandNames() + ")"
                      : command->run(context, *command);
    if (context.quit && quit) quit();
    return reply;
}

}  // namespace

std::string RunControlCommand(Simulator& simulator, std::string_view line,
                              const std::function<void()>& quit, bool scenario) {
    return Run(&simulator, line, quit, scenario);
}

std::optional<std::string> CheckControlCommand(std::string_view line) {
    Reply reply = Run(nullptr, line, nullptr, false);
    if (!reply.starts_with("error ")) return std::nullopt;
    // 6 is the length of "error ": for "mute maybe" the caller gets "usage: mute on|off".
    return reply.substr(6);
}

std::vector<ControlCommandInfo> ControlCommands() {
    std::vector<ControlCommandInfo> infos;
    // The copied views point at string literals, so they stay valid for the caller.
    for (const Command& command : kCommands) infos.push_back(command.info);
    return infos;
}

}  // namespace zqk
