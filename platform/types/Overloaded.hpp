// The visitor made of several lambdas, one per alternative, for std::visit over a variant.
#pragma once

namespace corvane {

template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
// Needed by compilers without class template argument deduction for aggregates (clang 14).
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace corvane
