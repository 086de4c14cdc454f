// CPU matrix products: float32 GEMM through OpenBLAS, half operands widened to
// float32 (matrix-vector products widen bfloat16/float16 weights on the fly).
#pragma once

#include "tensor/core/Array.hpp"

namespace tensor::kernels {

// out (..., M, N) = a (..., M, K) . b (..., K, N); batch axes equal in a, b, out.
void matmul(const array& a, const array& b, array& out);

}  // namespace tensor::kernels
