// How the V4.1 operators write values into their refusals: shapes as "[2, 4, 7]" and floats as
// the shortest decimal that reads back to the same float ("0.0", "1e-06").
#pragma once

#include <string>

#include "tensor/core/Array.hpp"

namespace corvane::V41OperatorText {

std::string shape(const tensor::array& a);
std::string decimal(float value);

}  // namespace corvane::V41OperatorText
