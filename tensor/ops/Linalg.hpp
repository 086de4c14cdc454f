// Matrix products: matmul with NumPy batching and einsum.
#pragma once

#include <string>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// 1-D operands act as a row (a) or a column (b) that is removed from the result;
// batch axes broadcast; the promoted dtype must be floating.
array matmul(const array& a, const array& b, StreamOrDevice s = {});

// Einstein summation: letters a-z and A-Z, spaces ignored, "->" for an explicit
// output, one "..." per operand. Two-operand contractions are one batched matmul.
array einsum(const std::string& subscripts, const std::vector<array>& operands, StreamOrDevice s = {});

}  // namespace tensor
