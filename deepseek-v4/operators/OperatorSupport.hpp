// Small helpers every DeepSeek V4 operator uses: the errors' shape text and host copies of arrays;
// the timing helpers (timed evaluations, bracket charges) come with it from the accounting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "experts/accounting/DeepSeekPhaseCharges.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::deepseekV4 {

// "[3, 8, 64]".
std::string shapeText(const tensor::Shape& shape);
// The array's extents as 64-bit integers.
std::vector<std::int64_t> extents(const tensor::array& a);
// Whether tensor's dtype is float16, bfloat16, float32 or float64.
bool isRealFloating(tensor::Dtype dtype);

// Evaluates `a` and copies it to the host as float32 values in row-major order.
std::vector<float> hostFloats(const tensor::array& a);

}  // namespace corvane::deepseekV4
