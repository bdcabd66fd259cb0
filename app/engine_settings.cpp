/*
 * Converts parsed options into engine timing and a random source the caller owns, keeping no state
 * between calls.
 */
#include "engine_settings.hpp"

namespace zqk {

Simulator::Options SimulatorOptionsFor(const ProgramOptions& options) {
    Simulator::Options sim;
    sim.pollInterval = std::chrono::milliseconds(options.pollMs);
    // A speed of 4 gives a 0.25 s period, truncated to whole clock ticks; zero has no valid
    // period.
    sim.clockPeriod = std::chrono::duration_cast<MeasurementClock::Clock::duration>(
        std::chrono::duration<double>(1.0 / options.speed));
    sim.replyDelay = std::chrono::milliseconds(options.replyDelayMs);
    sim.replyJitter = std::chrono::milliseconds(options.replyJitterMs);
    return sim;
}

std::unique_ptr<RandomSource> RandomFor(const ProgramOptions& options) {
    // Tests presence, not value, so a seed of 0 still counts.
    if (options.seed) return std::make_unique<SeededRandom>(*options.seed);
    return std::make_unique<ClockSeededRandom>();
}

}  // namespace zqk
