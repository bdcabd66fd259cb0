#pragma once

#include <cstdint>

#include "fuzz_support.hpp"
#include "simulator.hpp"

// A target keeps its simulator from one input to the next, as building one, with its link's
// 64 KiB buffer, costs more than most inputs; each input starts it as new.
namespace zqk::fuzz {

// Draws from a seed that each input sets again.
class Reseeded final : public RandomSource {
  public:
    std::int32_t Below(std::int32_t n) override { return random_.Below(n); }
    void Seed(std::uint64_t seed) { random_ = SeededRandom(seed); }

  private:
    SeededRandom random_{0};
};

// Puts back the instrument and the faults that earlier inputs left, as a new simulator has them.
// A simulator switched off is switched on, which takes a poll step: its port should hold nothing.
inline void Renew(Simulator& simulator) {
    if (!simulator.PoweredOn()) {
        simulator.SetPower(true);
        simulator.PollStep();
    }
    const dev now = simulator.Snapshot();
    const dev fresh;
    for (const FieldInfo& field : Fields()) {
        if (!field.same(now, fresh)) simulator.SetField(field, field.text(fresh));
    }
    Require(simulator.Snapshot() == fresh, "the instrument starts as new");
    LineFaults& faults = simulator.Faults();
    faults.SetMuted(false);
    faults.SetExtraDelay({});
    faults.Garble(0);
    faults.Cut({});
}

}  // namespace zqk::fuzz
