#pragma once

#include <memory>

#include "options.hpp"
#include "random.hpp"
#include "simulator.hpp"

namespace zqk {

// What the options ask of the engine: its poll and clock timing, the reply delay, and where the
// readings' random draws come from.
Simulator::Options SimulatorOptionsFor(const ProgramOptions& options);
std::unique_ptr<RandomSource> RandomFor(const ProgramOptions& options);

}  // namespace zqk
