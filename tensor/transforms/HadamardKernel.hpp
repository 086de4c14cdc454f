// Raw Hadamard transform of rows of length n = m * 2^k (m in 1, 12, 20, 28):
// y = scale * (H_m kron H_(2^k)) x with Sylvester-ordered H_(2^k). float32 arithmetic,
// rounded to the element format after the power-of-two stage and after the H_m stage.
#pragma once

#include <cstdint>
#include <optional>

#include "tensor/quantized/KernelScalar.hpp"

namespace tensor {

// The factor m of a supported length (1, 12, 20 or 28), or nullopt when n is not m * 2^k.
std::optional<int> hadamardFactor(int64_t n);

// Entry (r, c) of H_m (m = 12, 20 or 28): +1 or -1.
int hadamardEntry(int m, int r, int c);

// x and out share `type`; both hold `rows` rows of n values.
void hadamardRows(const void* x, KernelScalar type, int64_t rows, int64_t n, float scale, void* out);

}  // namespace tensor
