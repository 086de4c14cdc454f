// CPU matrix products: float32 GEMM through OpenBLAS, half operands widened to
// float32 (matrix-vector products widen bfloat16/float16 weights on the fly).
#pragma once

#include "tensor/core/Array.hpp"

namespace tensor::kernels {

// out (..., M, N) = a (..., M, K) . b (..., K, N); batch axes equal in a, b, out.
void matmul(const array& a, const array& b, array& out);

// out (M, N) float32 = a (M, K) . widen(w (N, K))^T, bit for bit the product with a float32
// copy of w read transposed; matrix-vector products widen w block by block instead.
void matmulTransposedWidened(const array& a, const array& w, array& out);

}  // namespace tensor::kernels
