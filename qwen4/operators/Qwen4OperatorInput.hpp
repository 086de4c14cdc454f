// Shared helpers of the Qwen4 operators: the operatorInput refusal and shapes written as
// bracketed lists ("[3, 8192]"), as every operator message writes them.
#pragma once

#include <string>

#include "tensor/core/Array.hpp"

namespace corvane::qwen4ops {

[[noreturn]] void refuse(std::string message);
std::string shapeList(const tensor::Shape& shape);

}  // namespace corvane::qwen4ops
