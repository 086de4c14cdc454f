// CPU kernels of the element-wise primitives. Inputs may be strided views; the
// output gets fresh dense storage. Work is done per chunk in a computation domain
// (float32 for floating types, int64 for bool and signed integers, uint64 for
// unsigned integers) and converted to the output dtype once.
#pragma once

#include "tensor/core/Array.hpp"
#include "tensor/primitives/Elementwise.hpp"

namespace tensor::kernels {

void unary(UnaryOp op, const array& in, array& out);
void binary(BinaryOp op, const array& a, const array& b, array& out);
void bitwise(BitwiseOp op, const array& a, const array& b, array& out);
void select(const array& condition, const array& a, const array& b, array& out);
// Dense row-major copy of `in` (any layout) converted to out's dtype.
void copy(const array& in, array& out);

// The float32 loops the kernels above run per chunk for floating dtypes, for callers that
// evaluate several element-wise operations in one pass (each operation's values must still be
// rounded to its own output dtype between them).
using FloatUnaryLoop = void (*)(const float*, float*, size_t);
using FloatBinaryLoop = void (*)(const float*, const float*, float*, size_t);
FloatUnaryLoop float_unary_loop(UnaryOp op);
FloatBinaryLoop float_binary_loop(BinaryOp op);

}  // namespace tensor::kernels

namespace tensor::kernels {
// Copies `in` (any layout) converted to `dstDtype` into memory at `dst` laid out
// with `dstStrides` (elements) for in's shape.
void copy_into(const array& in, void* dst, const Strides& dstStrides, Dtype dstDtype);
// Makes `out` a view of `in`'s storage with the given strides and element offset.
void make_view(const array& in, array& out, const Strides& strides, int64_t offset);
}  // namespace tensor::kernels
