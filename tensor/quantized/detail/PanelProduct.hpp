// The quantized product over many x rows at matrix-product speed: per selected matrix, panels
// of weight rows are dequantized into a cache-sized float32 buffer once, and each panel is
// multiplied with all the x rows using it by BLAS sgemm.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/quantized/QuantizedProduct.hpp"
#include "tensor/quantized/detail/ProductPlan.hpp"

namespace tensor::detail {

// Whether `xRows` rows against one matrix of `w` are computed faster by panels than by the
// kernels that decode each weight row in registers for every few x rows.
bool panelsPay(const QuantizedMatrices& w, int64_t xRows);

// Weight rows per panel of a product over `matrices` matrices of `rows` rows of `columns` values.
int64_t panelRows(int64_t columns, int64_t rows, int64_t matrices);

// Computes the transposed product's `uses` (a subset of plan.uses) by panels. Results differ
// from the register kernels' only by float32 rounding: the weight is dequantized to float32
// (scale * code + bias, one rounding) and summed in sgemm's order.
void runPanelProduct(const QuantizedProduct& product, const ProductPlan& plan, const std::vector<MatrixUse>& uses);

}  // namespace tensor::detail
