// The softplus activation every family's router shares: maximum(x, 0) + log1p(exp(−|x|)),
// element-wise in x's dtype, without overflow for large |x|.
#pragma once

#include "tensor/core/Array.hpp"

namespace corvane {

tensor::array softplus(const tensor::array& x);

}  // namespace corvane
