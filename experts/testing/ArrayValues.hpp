// Reading an array's values on the host in tests: evaluated, converted to float32, row-major.
#pragma once

#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane::testing {

std::vector<float> floatValues(const tensor::array& values);

}  // namespace corvane::testing
