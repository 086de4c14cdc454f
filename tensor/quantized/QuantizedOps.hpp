// Quantized operations on arrays: quantize, dequantize, quantized_matmul and gather_qmm,
// with the argument checks, output dtypes and shape rules of the reference library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// (codes, scales, biases) for "affine", (codes, scales) for "mxfp4"/"mxfp8".
std::vector<array> quantize(const array& w, int group_size = 64, int bits = 4, const std::string& mode = "affine",
                            StreamOrDevice s = {});

array dequantize(const array& w, const array& scales, const std::optional<array>& biases = std::nullopt,
                 int group_size = 64, int bits = 4, const std::string& mode = "affine",
                 std::optional<Dtype> dtype = std::nullopt, StreamOrDevice s = {});

array quantized_matmul(array x, array w, array scales, std::optional<array> biases = std::nullopt,
                       bool transpose = true, int group_size = 64, int bits = 4, const std::string& mode = "affine",
                       StreamOrDevice s = {});

array gather_qmm(const array& x, const array& w, const array& scales, const std::optional<array>& biases = std::nullopt,
                 std::optional<array> lhs_indices = std::nullopt, std::optional<array> rhs_indices = std::nullopt,
                 bool transpose = true, int group_size = 64, int bits = 4, const std::string& mode = "affine",
                 bool sorted_indices = false, StreamOrDevice s = {});

}  // namespace tensor
