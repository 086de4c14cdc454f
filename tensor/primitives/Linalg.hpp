// Matrix products.
#pragma once

#include "tensor/core/Primitive.hpp"

namespace tensor {

// "Matmul": inputs a (..., M, K) and b (..., K, N) with equal batch axes (or none),
// of any floating dtypes; products accumulate in float32 and the result is
// rounded once to the output dtype.
class Matmul : public UnaryPrimitive {
public:
    using UnaryPrimitive::UnaryPrimitive;
    const char* name() const override { return "Matmul"; }
    void eval(const std::vector<array>& inputs, array& out) override;
};

}  // namespace tensor
