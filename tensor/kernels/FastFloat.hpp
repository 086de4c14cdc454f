// Vectorised float32 loops (Highway, dispatched to the best target the CPU offers):
// element-wise arithmetic, dot products with float32/bfloat16/float16 operands,
// half-type conversions and row reductions. Results equal the scalar definitions
// (IEEE operations, round-to-nearest-even conversions).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor::kernels::fast {

void add(const float* a, const float* b, float* out, size_t n);
void subtract(const float* a, const float* b, float* out, size_t n);
void multiply(const float* a, const float* b, float* out, size_t n);
void divide(const float* a, const float* b, float* out, size_t n);
void exp(const float* in, float* out, size_t n);

// Widening and narrowing of half types (narrowing: nearest even; NaN as in Half.hpp).
void bf16_to_f32(const uint16_t* in, float* out, size_t n);
void f32_to_bf16(const float* in, uint16_t* out, size_t n);
void f16_to_f32(const uint16_t* in, float* out, size_t n);
void f32_to_f16(const float* in, uint16_t* out, size_t n);

// Sum of products accumulated in float32.
float dot(const float* a, const float* b, size_t n);
float dot_bf16(const float* a, const uint16_t* b, size_t n);
float dot_f16(const float* a, const uint16_t* b, size_t n);
// out[r] = dot_bf16(a, b + r * rowStride, n) for r < rows (likewise dot_f16): the same bits, with
// the rows taken two at a time so they share the reads of `a`.
void dot_bf16_rows(const float* a, const uint16_t* b, ptrdiff_t rowStride, size_t n, size_t rows, float* out);
void dot_f16_rows(const float* a, const uint16_t* b, ptrdiff_t rowStride, size_t n, size_t rows, float* out);
// out[j] += alpha * row[j] for j < n.
void axpy(float alpha, const float* row, float* out, size_t n);
void axpy_bf16(float alpha, const uint16_t* row, float* out, size_t n);

}  // namespace tensor::kernels::fast
