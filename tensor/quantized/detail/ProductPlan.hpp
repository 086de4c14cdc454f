// Work list of a quantized product: the pairs grouped by the weight matrix they select, so
// that all rows using one matrix are computed in one pass over it.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/quantized/QuantizedProduct.hpp"

namespace tensor::detail {

struct MatrixUse {
    uint32_t matrix = 0;
    int64_t firstRow = 0;  // into ProductPlan::xRows / outRows
    int64_t rowCount = 0;
};

struct ProductPlan {
    std::vector<MatrixUse> uses;
    std::vector<int64_t> xRows;  // row index into the flattened x rows
    std::vector<float*> outRows;
};

// Checks the indices (std::out_of_range naming the first bad entry) and groups the rows.
ProductPlan planQuantizedProduct(const QuantizedProduct& product);

}  // namespace tensor::detail
