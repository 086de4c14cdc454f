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

// out (M, N) float32 dense = a (M, K) . b (K, N), float32 operands given by pointer and strides
// (in elements): the product matmul computes for arrays laid out so, on the same paths, so with the
// same bits. For kernels that read operands where they lie (caches, scratch).
void matmulFloat32(const float* a, int64_t M, int64_t K, int64_t aRowStride, int64_t aColStride, const float* b,
                   int64_t N, int64_t bRowStride, int64_t bColStride, float* out);

}  // namespace tensor::kernels
