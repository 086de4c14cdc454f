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

// The float32 matrix-vector products of matmul's one-row path on the calling thread, for callers
// that share work out themselves: the same BLAS calls over the same output blocks, so the same
// bits as matmul of one row against the rows transposed (rowDots) or against the rows
// (weightedRows). Row j of `rows` starts at rows + j * rowStride and holds `width` values.
// out[j] = rows[j] . x for j < count.
void rowDots(const float* rows, int64_t count, int64_t width, int64_t rowStride, const float* x, float* out);
// out[c] = sum over j < count of weights[j] * rows[j][c], for c < width.
void weightedRows(const float* weights, const float* rows, int64_t count, int64_t width, int64_t rowStride, float* out);

}  // namespace tensor::kernels
