// Float64 references of the Qwen4 layer operators, in plain loops over row-major doubles: nothing
// of the array library or the operators is used, so a fault in either cannot hide in both.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::qwenreference {

// Rounds to the nearest bfloat16 (ties to even), as a cast to bfloat16 does, and back to double
// via float32.
double roundToBFloat16(double value);

// RMS norm of each row (of `width` values) or each group of `group` values of it; the weight
// (`width` values) scales as 1 + w when offsetOne, else as w.
std::vector<double> rmsNorm(const std::vector<double>& x, std::int64_t width, const std::vector<double>& weight,
                            bool offsetOne, std::optional<std::int64_t> group, double eps);

}  // namespace corvane::qwenreference
