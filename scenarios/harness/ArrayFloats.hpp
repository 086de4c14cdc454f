// An array's elements copied out as 32-bit floats (converted and evaluated first).
#pragma once

#include <vector>

#include "tensor/core/Array.hpp"

namespace corvane {

std::vector<float> arrayFloats(const tensor::array& values);

}  // namespace corvane
