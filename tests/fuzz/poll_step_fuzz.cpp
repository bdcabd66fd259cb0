// Arbitrary lines through the simulator's poll step, with clock ticks between the steps: the
// instrument stays in range, and every reply leaves whole, ended by CR LF.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "instrument_rules.hpp"
#include "simulator.hpp"

namespace zqk {
namespace {

// The replies as the simulator says it sent them.
class SentLines final : public EventSink {
  public:
    void Post(EventBatch batch) override {
        for (const Event& e : batch) {
            if (auto* sent = std::get_if<event::Sent>(&e.body)) wire += sent->line + "\r\n";
        }
    }
    std::string wire;
};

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
    // Each step copies the instrument, long texts and all; the framer's own target covers the
    // longest lines.
    auto owned = std::make_unique<fuzz::FuzzLine>(std::span(data + 1, size - 1), 1 << 13);
    fuzz::FuzzLine& port = *owned;
    SentLines events;
    Simulator simulator(events, std::make_unique<SeededRandom>(size), Simulator::Options{});
    simulator.Attach(std::make_unique<T_zqk_3907>(std::move(owned), "FUZZ"));
    for (unsigned step = 0; !port.Done(); ++step) {
        simulator.PollStep();
        if (ticks & (1u << (step % 8))) simulator.ClockTick();
        Require(InRange(simulator.Snapshot()), "the instrument stays in range");
    }
    Require(port.sent == events.wire, "each reply is on the wire, ended by CR LF");
    return 0;
}
