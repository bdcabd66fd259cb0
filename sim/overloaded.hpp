#pragma once

namespace zqk {

// Visits a variant with one lambda an alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace zqk
