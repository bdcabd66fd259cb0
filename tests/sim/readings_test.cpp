/*
 * Checks the random readings at two levels: the form of their text, and the number sources behind
 * them. Fixed draws pin how a draw becomes text, and a moving clock then tries the form on many
 * readings. DrawFromSeed is tested by itself for range and evenness, and also serves as the
 * expected value for ClockSeededRandom.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <vector>

#include "fixed_random.hpp"
#include "random.hpp"

namespace zqk {
namespace {

// Three to eight digits, the first not zero, and an exponent of 2 to 4.
const std::regex kReadingForm(R"(0\.[1-9][0-9]{2,7}E\+[234])");

// In these rows the mantissa is its draw plus 999 and the exponent its draw plus 2: draws
// 9,999,998 and 2 give 10000997 and E+4.
TEST(RandomReading, ExtremeDrawsStayInTheInstrumentsForm) {
    const struct {
        std::int32_t mantissaDraw, exponentDraw;
        const char* reading;
    } cases[] = {
        {0, 0, "0.999E+2"},
        {9'999'998, 2, "0.10000997E+4"},
        {1, 1, "0.1000E+3"},
        {8'999'000, 0, "0.8999999E+2"},
    };
    for (const auto& c : cases) {
        test::FixedRandom random({c.mantissaDraw, c.exponentDraw});
        std::string reading = RandomReading(random);
        EXPECT_EQ(reading, c.reading);
        EXPECT_TRUE(std::regex_match(reading, kReadingForm)) << reading;
    }
}

TEST(RandomReading, ClockSeededReadingsHaveTheInstrumentsForm) {
    std::uint64_t now = 0;
    // The clock moves on at every reading, since a still one would repeat the same draw.
    ClockSeededRandom random([&] { return now += 7919; });
    for (int i = 0; i < 2000; ++i) {
        std::string reading = RandomReading(random);
        ASSERT_TRUE(std::regex_match(reading, kReadingForm)) << reading;
    }
}

TEST(DrawFromSeed, IsAFixedFunctionOfTheSeedAndStaysInRange) {
    for (std::uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 123456789u}) {
        for (std::int32_t n : {1, 2, 3, 10, 9'999'999}) {
            std::int32_t draw = DrawFromSeed(seed, n);
            EXPECT_EQ(draw, DrawFromSeed(seed, n));
            EXPECT_GE(draw, 0);
            EXPECT_LT(draw, n);
        }
    }
}

TEST(DrawFromSeed, CoversEveryDigitEvenly) {
    std::vector<int> counts(10);
    constexpr int draws = 100'000;
    for (std::uint32_t seed = 0; seed < draws; ++seed) ++counts[DrawFromSeed(seed, 10)];
    // Each digit should come up a tenth of the time; 5% either side is far outside chance.
    for (int digit = 0; digit < 10; ++digit) {
        SCOPED_TRACE(digit);
        EXPECT_NEAR(counts[static_cast<std::size_t>(digit)], draws / 10, draws / 200);
    }
}

TEST(ClockSeededRandom, SeedsFromTheLow32BitsOfTheClockBeforeEveryDraw) {
    std::uint64_t now = 0x1234'0000'0042ULL;
    ClockSeededRandom random([&] { return now; });
    std::int32_t first = random.Below(1000);
    EXPECT_EQ(random.Below(1000), first) << "same clock reading, same draw";
    EXPECT_EQ(first, DrawFromSeed(0x42, 1000));
    now = 0x42;
    EXPECT_EQ(random.Below(1000), first) << "only the low 32 bits seed";
}

}  // namespace
}  // namespace zqk

namespace zqk {
namespace {

TEST(SeededRandom, SameSeedRepeatsTheDrawsAndAnotherSeedDoesNot) {
    // Each call builds a new generator, so equal lists come from the seed alone and not from
    // shared state.
    auto draws = [](std::uint64_t seed) {
        SeededRandom random(seed);
        std::vector<std::int32_t> out;
        for (int i = 0; i < 50; ++i) out.push_back(random.Below(1000));
        return out;
    };
    EXPECT_EQ(draws(42), draws(42));
    EXPECT_NE(draws(42), draws(43));
    SeededRandom random(7);
    std::vector<int> seen(10);
    for (int i = 0; i < 10'000; ++i) ++seen[static_cast<std::size_t>(random.Below(10))];
    // 10,000 draws over ten digits average 1000 each; the seed is fixed, so the counts do not vary
    // between runs.
    for (int count : seen) EXPECT_GT(count, 800) << "every digit comes up";
}

}  // namespace
}  // namespace zqk
