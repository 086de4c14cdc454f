// CPU kernels of reductions, softmax and logsumexp over strided inputs.
#pragma once

#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/primitives/Reduction.hpp"

namespace tensor::kernels {

// out has in's shape with the reduced axes set to 1.
void reduce(ReduceKind kind, const std::vector<int>& axes, const array& in, array& out);
// Row-wise over the last axis; out has in's shape and dtype.
void softmax(const array& in, array& out, bool precise);
// Row-wise over the last axis; out has in's shape with the last axis 1.
void logsumexp(const array& in, array& out);

}  // namespace tensor::kernels
