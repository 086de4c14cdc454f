// The visitor made of several lambdas, one per alternative, for std::visit over a variant.
#pragma once

namespace corvane {

template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

}  // namespace corvane
