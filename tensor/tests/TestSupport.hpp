// Helpers for tensor/ tests: reading evaluated arrays into host vectors.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/tensor.hpp"

namespace tensor::testing {

// Elements of `a` in logical row-major order converted to double (evaluates).
std::vector<double> values(array a);
// Raw 16-bit patterns of a float16/bfloat16 array in logical order.
std::vector<uint16_t> bits16(array a);

}  // namespace tensor::testing
