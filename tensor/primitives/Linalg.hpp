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

// "MatmulTransposedWidened": inputs a (M, K) and w (N, K) of floating dtypes; the float32
// result is a . float32(w)^T, bit for bit as "Matmul" of a with w cast to float32 and
// transposed, without materialising the float32 copy of w for one-row products.
class MatmulTransposedWidened : public UnaryPrimitive {
public:
    using UnaryPrimitive::UnaryPrimitive;
    const char* name() const override { return "MatmulTransposedWidened"; }
    void eval(const std::vector<array>& inputs, array& out) override;
};

}  // namespace tensor
