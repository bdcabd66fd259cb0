#pragma once

#include <cstdint>
#include <vector>

#include "random.hpp"

namespace zqk::test {

// Draws that a test chooses: each draw is the next value, folded below n; the list repeats.
class FixedRandom final : public RandomSource {
  public:
    explicit FixedRandom(std::vector<std::int32_t> values = {0}) : values_(std::move(values)) {}
    std::int32_t Below(std::int32_t n) override {
        std::int32_t v = values_[next_++ % values_.size()];
        return v % n;
    }

  private:
    std::vector<std::int32_t> values_;
    std::size_t next_ = 0;
};

}  // namespace zqk::test
