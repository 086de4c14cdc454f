// Small helpers the V4 unit readers share: shapes as message text and as array shapes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane::deepseek_v4 {

// "[129280, 4096]".
std::string printedShape(const std::vector<std::int64_t>& shape);
// The shape as the array library takes it (every dimension already known to fit 32 bits).
tensor::Shape arrayShape(const std::vector<std::int64_t>& shape);

}  // namespace corvane::deepseek_v4
