// Plain scalar pieces of the quantized product shared by the vector kernels: value of a
// code, the untransposed product, and conversion of x to float32.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/quantized/QuantizedProduct.hpp"
#include "tensor/quantized/detail/ProductPlan.hpp"

namespace tensor::detail {

// Every x row of the product as float32, row-major.
std::vector<float> xAsFloat(const QuantizedProduct& product);

// The product with weights stored (K, N): per selected matrix, each weight row is
// dequantized once (in float32, never rounded) and accumulated into every output row using it.
void runUntransposedProduct(const QuantizedProduct& product, const ProductPlan& plan);

// Loop task `task` of an untransposed product cut into `blocks` blocks of `columnsPerTask` output
// columns per matrix use: its use and columns, with those columns of the use's output rows zeroed.
struct ColumnBlock {
    const MatrixUse& use;
    int64_t first;
    int64_t count;
};
ColumnBlock startColumnBlock(const ProductPlan& plan, int64_t task, int64_t blocks, int64_t columnsPerTask, int64_t n);

// Number of loop tasks that split `rows` rows of `uses` matrices for the worker threads.
int64_t rowsPerTask(int64_t rows, int64_t uses, int64_t rowMultiple);

}  // namespace tensor::detail
