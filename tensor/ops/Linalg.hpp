// Matrix products: matmul with NumPy batching and einsum.
#pragma once

#include <string>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// 1-D operands act as a row (a) or a column (b) that is removed from the result;
// batch axes broadcast; the promoted dtype must be floating.
array matmul(const array& a, const array& b, StreamOrDevice s = {});

// a (M, K) float32 times w (N, K) of any floating dtype, transposed: the same float32 result,
// bit for bit, as matmul(a, transpose(astype(w, float32))), but a one-row product widens w a
// block at a time instead of copying all of it to float32 first.
array matmul_transposed_widened(const array& a, const array& w, StreamOrDevice s = {});

// Einstein summation: letters a-z and A-Z, spaces ignored, "->" for an explicit
// output, one "..." per operand. Two-operand contractions are one batched matmul.
array einsum(const std::string& subscripts, const std::vector<array>& operands, StreamOrDevice s = {});

}  // namespace tensor
