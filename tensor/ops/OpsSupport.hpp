// Helpers shared by the operation files: axis normalisation, plain-number (weak)
// operands and node construction.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/core/Primitive.hpp"

namespace tensor::detail {

// axis + ndim for negative axes; throws std::invalid_argument
// "[<op>] Invalid axis <axis> for array with <ndim> dimensions." when out of range
// (without the bracket when `op` is empty).
int normalize_axis(int axis, int ndim, const char* op = "");

// A plain number turned into an array of `dtype` (or its own default type where
// the rules keep it), per the weak-number rules.
array weak_to(const array& number, Dtype dtype);
// Resolves plain numbers in a binary operation against the other operand.
std::pair<array, array> resolve_weak(const array& a, const array& b);

// A single-output node.
template <typename P, typename... Args>
array make_node(Shape shape, Dtype dtype, std::vector<array> inputs, Stream stream, Args&&... args) {
    return array(std::move(shape), dtype, std::make_shared<P>(stream, std::forward<Args>(args)...), std::move(inputs));
}

std::string dtype_text(Dtype d);

}  // namespace tensor::detail
