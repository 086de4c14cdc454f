// Small helpers the V4 unit readers share: shapes as array shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane::deepseek_v4 {

// The shape as the array library takes it (every dimension already known to fit 32 bits).
tensor::Shape arrayShape(const std::vector<std::int64_t>& shape);

}  // namespace corvane::deepseek_v4
