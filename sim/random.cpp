/*
 * Draws bounded integers from a 64-bit mixing generator and builds the reading texts from them.
 * Both sources share DrawBelow and differ in where the state lives: SeededRandom carries it from
 * draw to draw, while ClockSeededRandom starts a new one from the clock each time.
 */
#include "random.hpp"

#include <chrono>

namespace zqk {

namespace {

std::uint64_t SplitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Uniform below n from the generator's stream.
std::int32_t DrawBelow(std::uint64_t& state, std::int32_t n) {
    const auto range = static_cast<std::uint64_t>(n);
    // Rejects the top sliver of the 64-bit range, so that every value is equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    for (;;) {
        std::uint64_t x = SplitMix64(state);
        // For n = 10 the limit is a multiple of 10, so each remainder has equally many accepted
        // values. A rejected x has already advanced the state, so the next pass sees another.
        if (x < limit) return static_cast<std::int32_t>(x % range);
    }
}

}  // namespace

std::int32_t DrawFromSeed(std::uint32_t seed, std::int32_t n) {
    std::uint64_t state = seed;
    return DrawBelow(state, n);
}

std::int32_t SeededRandom::Below(std::int32_t n) {
    return DrawBelow(state_, n);
}

ClockSeededRandom::ClockSeededRandom(std::function<std::uint64_t()> now) : now_(std::move(now)) {}

ClockSeededRandom::ClockSeededRandom()
    : ClockSeededRandom([] {
          return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
      }) {}

std::int32_t ClockSeededRandom::Below(std::int32_t n) {
    return DrawFromSeed(static_cast<std::uint32_t>(now_()), n);
}

std::string RandomReading(RandomSource& random) {
    // Separate statements fix the order of the two draws, which a seeded run relies on to repeat.
    // Draws of 122457 and 1 give "0.123456E+3".
    const std::int32_t mantissa = random.Below(9'999'999) + 999;
    const std::int32_t exponent = random.Below(3) + 2;
    return "0." + std::to_string(mantissa) + "E+" + std::to_string(exponent);
}

}  // namespace zqk
