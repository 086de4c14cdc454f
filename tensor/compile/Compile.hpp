// compile: a function that gives the same results as `fun` by replaying the graph `fun`
// recorded when first called with inputs of the same count, dtypes and shapes on the same
// default stream. Tracing evaluates nothing; arrays `fun` reads from outside are frozen at
// the trace that first met them; side effects of `fun` happen only while tracing.
#pragma once

#include <functional>
#include <vector>

#include "tensor/core/Array.hpp"

namespace tensor {

using CompiledFunction = std::function<std::vector<array>(const std::vector<array>&)>;

// Only shape-specialised compilation is supported; shapeless = true is refused with
// std::invalid_argument. The returned function owns its trace cache and is safe to call
// from several threads. Called while another function is being traced, it calls `fun`
// directly (the outer trace records its operations).
CompiledFunction compile(CompiledFunction fun, bool shapeless = false);

}  // namespace tensor
