#pragma once

namespace zqk {

// Visits a variant with one lambda an alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang 14 does not deduce an aggregate's arguments by itself, as C++20 has it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zqk
