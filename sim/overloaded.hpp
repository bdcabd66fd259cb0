#pragma once

#include <cstddef>
#include <utility>
#include <variant>

namespace zqk {

// Visits a variant with one lambda an alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang 14 does not deduce an aggregate's arguments by itself, as C++20 has it.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// std::visit as a chain of tests in the caller: no call through a table of functions, each one
// code of its own away from the caller's. As with std::visit, every alternative must be handled.
template <class Variant, class Visitor>
void VisitInPlace(const Variant& variant, Visitor&& visitor) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_cast<void>(
            ((variant.index() == I && (visitor(*std::get_if<I>(&variant)), true)) || ...));
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace zqk
