// Arbitrary lines through the control protocol, with the host's lines between them on a scripted
// line. Every reply is readable text whose last line is "ok ..." or "error ...", an error changes
// nothing, quit is called for a bare quit alone, what get shows set takes back unchanged, tick
// counts as the clock does, mute, delay, garble and cut act on the line as they say, and every
// line but a ping is noted in the events.
#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control.hpp"
#include "fuzz_support.hpp"
#include "instrument_rules.hpp"
#include "kept_simulator.hpp"
#include "line_stack.hpp"
#include "scripted_port.hpp"
#include "text_forms.hpp"

namespace zqk {
namespace {

using fuzz::Require;
using Clock = EngineTime::Clock;
using std::chrono::milliseconds;

// Each tick is a clock step with fresh draws: an input may ask for this many in all, so that a
// large count costs no more than a few small ones, which test the same.
constexpr int kTickAllowance = 16;
// The host sends a line this long after the last.
constexpr milliseconds kHostPace{100};
// Past this many lines an input only repeats what shorter ones test, at the cost of a few.
constexpr int kMaxLines = 64;

// Time that stands still but for the host's pace; a wait for it ends at once, at its deadline.
class JumpingTime final : public EngineTime {
  public:
    Clock::time_point Now() const override { return now; }
    void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&,
                   Clock::time_point deadline, const std::function<bool()>& done) override {
        if (!done()) now = std::max(now, deadline);
    }
    Clock::time_point now{};
};

class Heard final : public EventSink {
  public:
    void Post(std::span<Event> batch) override {
        for (Event& e : batch) {
            if (std::holds_alternative<event::Received>(e.body)) ++linesRead;
            if (std::holds_alternative<event::Controlled>(e.body)) ++controlled;
            if (auto* s = std::get_if<event::Sent>(&e.body)) sent.push_back(std::move(s->line));
        }
    }
    int linesRead = 0;
    int controlled = 0;
    std::vector<std::string> sent;
};

// The faults as the control lines that were answered "ok" set them.
struct Faults {
    bool muted = false;
    milliseconds delay{0};
    int garbleLeft = 0;
    Clock::time_point cutUntil{};
};

// The power as the control lines asked for it, and as the poll steps have carried it out.
struct Power {
    bool wanted = true;
    bool applied = true;
    // Off and on again before a step came to the off.
    bool cycle = false;
};

std::pair<std::string_view, std::string_view> SplitFirst(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return {line, {}};
    return {line.substr(0, space), line.substr(space + 1)};
}

std::optional<int> Whole(std::string_view text) {
    int n = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// How many of the low seven bits the wire's copy of a reply has flipped; 8 for any other change.
int FlippedBits(std::string_view wire, std::string_view sent) {
    int flipped = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto diff = static_cast<unsigned char>(wire[i] ^ sent[i]);
        flipped += diff > 0x7F ? 8 : std::popcount(diff);
    }
    return flipped;
}

// Kept from one input to the next (see kept_simulator.hpp); Restart begins an input.
struct Run {
    Run() {
        auto scripted = std::make_unique<test::ScriptedPort>();
        port = scripted.get();
        simulator.Attach(StackLine(std::move(scripted), "FUZZ", {}, simulator.Faults()));
    }

    void Restart() {
        port->script.clear();
        fuzz::Renew(simulator);
        // The clock after the step that Renew may take, before the seeds and the counts.
        time.now = {};
        random->Seed(1);
        faultRandom->Seed(2);
        port->script.clear();
        port->sent.clear();
        heard.linesRead = 0;
        heard.sent.clear();
        faults = {};
        power = {};
        quits = 0;
        ticksLeft = kTickAllowance;
    }

    JumpingTime time;
    Heard heard;
    fuzz::Reseeded* random = new fuzz::Reseeded;
    fuzz::Reseeded* faultRandom = new fuzz::Reseeded;
    Simulator simulator{heard, std::unique_ptr<RandomSource>(random), Simulator::Options{},
                        std::unique_ptr<RandomSource>(faultRandom), time};
    test::ScriptedPort* port = nullptr;
    Faults faults;
    Power power;
    int quits = 0;
    int ticksLeft = kTickAllowance;
};

// One poll step: what was read, answered and sent agrees with the faults.
void Step(Run& run) {
    const Clock::time_point start = run.time.now;
    const int read = run.heard.linesRead;
    const std::size_t sentBefore = run.heard.sent.size();
    const std::size_t wireBefore = run.port->sent.size();
    Power& power = run.power;
    if (power.cycle || (power.applied && !power.wanted)) power = {power.wanted, false, false};
    // Switched on in this step: after the pause, what the port holds is thrown away.
    const bool switchedOn = !power.applied && power.wanted;
    const bool dead = !power.wanted || switchedOn;
    if (switchedOn) power.applied = true;
    run.simulator.PollStep();
    const auto replies = std::span<const std::string>(run.heard.sent).subspan(sentBefore);
    if (start < run.faults.cutUntil || dead) {
        Require(run.heard.linesRead == read, "nothing is read while the cable is out or off");
    }
    if (run.faults.muted) Require(replies.empty(), "a muted instrument answers nothing");
    const milliseconds pause = switchedOn ? milliseconds(100) : milliseconds(0);
    Require(run.time.now - start == pause + (replies.empty() ? milliseconds(0) : run.faults.delay),
            "the delay comes before the replies, once a command, after the pause of power on");
    std::string_view wire(reinterpret_cast<const char*>(run.port->sent.data()) + wireBefore,
                          run.port->sent.size() - wireBefore);
    for (const std::string& reply : replies) {
        Require(wire.size() >= reply.size() + 2 && wire.substr(reply.size(), 2) == "\r\n",
                "each reply is on the wire with its CR LF");
        const bool garbled = run.faults.garbleLeft > 0;
        if (garbled) --run.faults.garbleLeft;
        Require(FlippedBits(wire, reply) == (garbled && !reply.empty() ? 1 : 0),
                "garble flips one bit of each reply's text, and only while asked");
        wire.remove_prefix(reply.size() + 2);
    }
    Require(wire.empty(), "the wire carries the replies and nothing else");
}

void Host(Run& run, std::string_view line) {
    run.time.now += kHostPace;
    run.port->Bytes(line).Bytes("\n");
    // Bytes 0 are waits, so a line may take more than one step; what the last step leaves is
    // read with the next line.
    for (int steps = 0; steps == 0 || (!run.port->script.empty() && steps < kMaxLines); ++steps) {
        Step(run);
    }
}

// The reply's lines are readable; all but the last are the fields, for a bare get.
void CheckShape(const std::string& reply, std::string_view word, std::string_view args,
                const dev& now) {
    Require(std::all_of(reply.begin(), reply.end(),
                        [](char c) { return c == '\n' || (c >= 32 && c < 127); }),
            "a reply is printable text");
    const std::string_view last = std::string_view(reply).substr(reply.rfind('\n') + 1);
    Require(last == "ok" || last.starts_with("ok ") || last.starts_with("error "),
            "the last line says ok or error");
    if (word != "get" || !args.empty()) {
        Require(last.size() == reply.size(), "only a bare get replies with more than one line");
        return;
    }
    std::string_view fields(reply.data(), reply.size() - last.size());
    for (const FieldInfo& field : Fields()) {
        const auto end = fields.find('\n');
        auto [name, value] = SplitFirst(fields.substr(0, end));
        Require(name == field.name && UnescapeText(value) == field.text(now),
                "a bare get shows every field as it is, in order");
        fields.remove_prefix(end + 1);
    }
    Require(fields.empty(), "a bare get shows the fields and nothing else");
}

// Ticks until Elapsed reaches Total, counting up through the 32-bit wrap.
std::uint64_t TicksToTotal(const dev& d) {
    const std::uint32_t left =
        static_cast<std::uint32_t>(d.Total) - static_cast<std::uint32_t>(d.Elapsed);
    return left == 0 ? std::uint64_t{1} << 32 : left;
}

void CheckTicks(const dev& before, const dev& after, int asked, const std::string& reply) {
    const std::uint64_t toTotal = TicksToTotal(before);
    const std::uint64_t advanced =
        before.Running ? std::min(static_cast<std::uint64_t>(asked), toTotal) : 0;
    Require(reply == "ok " + std::to_string(advanced), "tick counts the ticks that advanced");
    Require(after.Elapsed == static_cast<std::int32_t>(static_cast<std::uint32_t>(before.Elapsed) +
                                                       static_cast<std::uint32_t>(advanced)),
            "each tick that advanced counted one second");
    Require(after.Running == (before.Running && advanced < toTotal),
            "the run ends when Elapsed reaches Total");
    Require(advanced == 0 || fuzz::DrawnInRange(after), "a tick draws values in range");
}

void Control(Run& run, std::string_view line) {
    std::string_view command = line;
    // As the protocol reads a line.
    if (command.ends_with('\r')) command.remove_suffix(1);
    auto [word, args] = SplitFirst(command);
    const std::optional<int> count = Whole(args);
    if (word == "tick" && count && *count > run.ticksLeft && *count <= 1'000'000) return;

    const dev before = run.simulator.Snapshot();
    const int quits = run.quits;
    const int controlled = run.heard.controlled;
    const std::string reply = RunControlCommand(run.simulator, line, [&] { ++run.quits; });
    const dev after = run.simulator.Snapshot();
    CheckShape(reply, word, args, after);
    Require(run.heard.controlled == controlled + (word == "ping" ? 0 : 1),
            "every control line is noted, but a health check");
    const bool quit = word == "quit" && args.empty();
    Require(run.quits == quits + (quit ? 1 : 0), "quit is called for a bare quit alone");
    if (!reply.starts_with("ok")) {
        Require(after == before, "an error changes nothing");
        return;
    }
    if (word == "tick") {
        run.ticksLeft -= *count;
        return CheckTicks(before, after, *count, reply);
    }
    const bool powerChanged = word == "power" && (args == "on") != run.power.wanted;
    if (word == "reset" || powerChanged) {
        Require(after == dev{}, "reset and a change of power give the instrument as at start");
        // Every fault ends, a cut too.
        run.faults = {};
        if (powerChanged) {
            run.power.wanted = args == "on";
            if (run.power.wanted && run.power.applied) run.power.cycle = true;
        }
        return;
    }
    if (word != "set") Require(after == before, "only set, tick, reset and power change it");
    if (word == "set") {
        // What get shows, set takes back to the same value.
        const std::string name(SplitFirst(args).first);
        const std::string got = RunControlCommand(run.simulator, "get " + name, nullptr);
        Require(got.starts_with("ok "), "a field that was set can be read");
        Require(RunControlCommand(run.simulator, "set " + name + got.substr(2), nullptr) == "ok" &&
                    run.simulator.Snapshot() == after,
                "setting a field to what get shows changes nothing");
    } else if (word == "mute") {
        run.faults.muted = args == "on";
    } else if (word == "delay") {
        run.faults.delay = milliseconds(*count);
    } else if (word == "garble") {
        run.faults.garbleLeft = *count;
    } else if (word == "cut") {
        run.faults.cutUntil = run.time.now + milliseconds(*count);
    }
}

}  // namespace
}  // namespace zqk

// Lines, each a command for the control protocol, or after '>' a line from the host.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    // Replies past the link's buffer leave in pieces, which the wire check does not follow.
    if (size >= T_zqk_3907::BufSize / 2) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static Run run;
    run.Restart();
    for (int lines = 0; !input.empty() && lines < kMaxLines; ++lines) {
        const auto end = std::min(input.find('\n'), input.size());
        const std::string_view line = input.substr(0, end);
        if (line.starts_with('>')) {
            Host(run, line.substr(1));
        } else {
            Control(run, line);
        }
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    return 0;
}
