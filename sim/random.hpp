#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zqk {

// Random integers for the readings and digits.
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    // A uniform integer from 0 to n - 1 (n >= 1).
    virtual std::int32_t Below(std::int32_t n) = 0;
    // Draws from here on as from a fresh source: a seeded one starts its sequence again.
    virtual void Restart() {}
};

// A uniform draw below n that is a fixed function of the seed.
std::int32_t DrawFromSeed(std::uint32_t seed, std::int32_t n);

// As the instrument's firmware does it: every draw re-seeds from the clock just before drawing,
// so quick draws depend on the time between them and draws at one clock reading are equal.
class ClockSeededRandom final : public RandomSource {
  public:
    // now() gives the clock in nanoseconds; its low 32 bits are the seed.
    explicit ClockSeededRandom(std::function<std::uint64_t()> now);
    ClockSeededRandom();  // the steady clock
    std::int32_t Below(std::int32_t n) override;

  private:
    std::function<std::uint64_t()> now_;
};

// Seeded once: the same seed gives the same draws in the same order, run after run.
class SeededRandom final : public RandomSource {
  public:
    explicit SeededRandom(std::uint64_t seed) : seed_(seed), state_(seed) {}
    std::int32_t Below(std::int32_t n) override;
    void Restart() override { state_ = seed_; }

  private:
    std::uint64_t seed_;
    std::uint64_t state_;
};

// One reading: "0." + 3 to 8 digits not beginning with 0 + "E+" + 2, 3 or 4.
std::string RandomReading(RandomSource& random);

}  // namespace zqk
