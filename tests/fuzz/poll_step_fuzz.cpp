// Arbitrary lines through the simulator's poll step, with clock ticks between the steps: the
// instrument stays in range, and every reply leaves whole, ended by CR LF.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "instrument_rules.hpp"
#include "kept_simulator.hpp"
#include "line_stack.hpp"
#include "simulator.hpp"

namespace zqk {
namespace {

// The replies as the simulator says it sent them; a failure's message names the argument of
// the line before it whole, whatever bytes it holds.
class SentLines final : public EventSink {
  public:
    void Post(std::span<Event> batch) override {
        static constexpr std::string_view kEnd = "' is not a valid integer value.";
        for (const Event& e : batch) {
            if (auto* sent = std::get_if<event::Sent>(&e.body)) wire += sent->line + "\r\n";
            if (auto* received = std::get_if<event::Received>(&e.body)) line = received->line;
            if (auto* failed = std::get_if<event::Failed>(&e.body)) {
                const std::string& m = failed->message;
                fuzz::Require(
                    m.starts_with('\'') && m.ends_with(kEnd) &&
                        line.find(m.substr(1, m.size() - 1 - kEnd.size())) != std::string::npos,
                    "a failure names the argument of its line whole");
            }
        }
    }
    std::string wire;
    std::string line;
};

// The simulator on its line, kept from one input to the next (see kept_simulator.hpp).
struct Kept {
    Kept() {
        auto owned = std::make_unique<fuzz::FuzzLine>(1 << 13);
        port = owned.get();
        simulator.Attach(StackLine(std::move(owned), "FUZZ", {}, simulator.Faults()));
    }

    SentLines events;
    fuzz::Reseeded* random = new fuzz::Reseeded;
    Simulator simulator{events, std::unique_ptr<RandomSource>(random), Simulator::Options{},
                        std::make_unique<SeededRandom>(0)};
    fuzz::FuzzLine* port = nullptr;
};

// A run of LFs or of bytes 0 makes a step of each few bytes; past this many, steps only repeat.
constexpr unsigned kMaxSteps = 64;

bool InRange(const dev& d) {
    return d.Mode >= 0 && d.Mode <= 6 && fuzz::DrawnInRange(d);
}

}  // namespace
}  // namespace zqk

// The first byte says after which steps the clock ticks (bit i for every eighth step from i);
// the rest is the line's script.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    using fuzz::Require;
    if (size == 0) return 0;
    const std::uint8_t ticks = data[0];
    static Kept kept;
    fuzz::Renew(kept.simulator);
    kept.random->Seed(size);
    kept.events.wire.clear();
    // Each step copies the instrument, long texts and all; the framer's own target covers the
    // longest lines (so no line here is too long for the link's buffer, and none leaves it
    // skipping the rest of one for the next input).
    fuzz::FuzzLine& port = *kept.port;
    port.Play(std::span(data + 1, size - 1));
    for (unsigned step = 0; !port.Done() && step < kMaxSteps; ++step) {
        kept.simulator.PollStep();
        if (ticks & (1u << (step % 8))) kept.simulator.ClockTick();
        Require(InRange(kept.simulator.Snapshot()), "the instrument stays in range");
    }
    Require(port.sent == kept.events.wire, "each reply is on the wire, ended by CR LF");
    return 0;
}
