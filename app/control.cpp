#include "control.hpp"

#include <charconv>
#include <unordered_map>

#include "text_forms.hpp"

namespace zqk {

namespace {

using Reply = std::string;

// Command word, then the rest of the line after one space.
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

bool Number(std::string_view text, int max, int& value) {
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && err == std::errc() && end == text.data() + text.size() && value >= 0 &&
           value <= max;
}

struct Context {
    Simulator& simulator;
    std::string_view args;
    bool quit = false;
};

using Handler = Reply (*)(Context&);

constexpr int kMaxMs = 3'600'000;

Reply Get(Context& c) {
    const dev d = c.simulator.Snapshot();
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

Reply Set(Context& c) {
    auto [name, text] = SplitFirst(c.args);
    const FieldInfo* field = FindField(name);
    if (!field) return "error unknown field '" + EscapeText(name) + "'";
    auto value = UnescapeText(text);
    if (!value) return "error a stray backslash in the value";
    if (!c.simulator.SetField(*field, *value)) {
        return "error " + std::string(name) + " takes " +
               (name == "Running" ? "true or false" : "a whole 32-bit number");
    }
    return "ok";
}

Reply Mute(Context& c) {
    if (c.args != "on" && c.args != "off") return "error usage: mute on|off";
    c.simulator.Faults().SetMuted(c.args == "on");
    return "ok";
}

// The commands that take one count: milliseconds, replies or ticks.
template <int Max, const char* Usage, Reply (*Act)(Simulator&, int)>
Reply Counted(Context& c) {
    int n = 0;
    if (!Number(c.args, Max, n)) return std::string("error usage: ") + Usage;
    return Act(c.simulator, n);
}

constexpr char kDelayUsage[] = "delay MS (0 to 3600000)";
Reply Delay(Simulator& simulator, int ms) {
    simulator.Faults().SetExtraDelay(std::chrono::milliseconds(ms));
    return "ok";
}

constexpr char kGarbleUsage[] = "garble N (0 to 1000000)";
Reply Garble(Simulator& simulator, int n) {
    simulator.Faults().Garble(n);
    return "ok";
}

constexpr char kCutUsage[] = "cut MS (0 to 3600000)";
Reply Cut(Simulator& simulator, int ms) {
    simulator.Faults().Cut(std::chrono::milliseconds(ms));
    return "ok";
}

constexpr char kTickUsage[] = "tick N (0 to 1000000)";
Reply Tick(Simulator& simulator, int n) {
    int advanced = 0;
    for (int i = 0; i < n; ++i) advanced += simulator.ClockTick() ? 1 : 0;
    return "ok " + std::to_string(advanced);
}

Reply Quit(Context& c) {
    c.quit = true;
    return "ok";
}

const std::unordered_map<std::string_view, Handler>& ControlTable() {
    static const std::unordered_map<std::string_view, Handler> table = {
        {"get", Get},
        {"set", Set},
        {"mute", Mute},
        {"delay", Counted<kMaxMs, kDelayUsage, Delay>},
        {"garble", Counted<1'000'000, kGarbleUsage, Garble>},
        {"cut", Counted<kMaxMs, kCutUsage, Cut>},
        {"tick", Counted<1'000'000, kTickUsage, Tick>},
        {"quit", Quit},
    };
    return table;
}

}  // namespace

std::string RunControlCommand(Simulator& simulator, std::string_view line,
                              const std::function<void()>& quit) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto [word, args] = SplitFirst(line);
    auto command = ControlTable().find(word);
    simulator.ReportControl(std::string(line));
    Context context{simulator, args};
    Reply reply = command == ControlTable().end()
                      ? "error unknown command '" + EscapeText(word) +
                            "' (get, set, mute, delay, garble, cut, tick, quit)"
                      : command->second(context);
    if (context.quit && quit) quit();
    return reply;
}

}  // namespace zqk
