// Affine-quantized rows of the Qwen4 embedding, n-gram tables and head: plain affine weights
// built from raw row bytes or engram row pages, and their dequantization.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

// The dtype rows come out in: their scales' dtype, or float32 (scales and biases widened first).
enum class Qwen4RowDequantization { scaleDType, float32 };

inline constexpr std::array<Qwen4RowDequantization, 2> allQwen4RowDequantizations{Qwen4RowDequantization::scaleDType,
                                                                                  Qwen4RowDequantization::float32};

// "scale-dtype" or "float32".
std::string_view rawValue(Qwen4RowDequantization mode);

namespace Qwen4AffineRows {

// A plain affine weight [rows, values] from the concatenated rows' packed words (little-endian
// uint32), BF16 scales and BF16 biases. The bytes are copied once and reinterpreted, never
// converted. Throws Qwen4Error (operatorInput) on a geometry that is not positive, a value count
// that is not a multiple of the group or whose bits are not whole words, or byte counts that do
// not match the geometry; the affine weight's own AffineBridgeError passes through.
AffineWeights weights(std::span<const std::uint8_t> packed, std::span<const std::uint8_t> scales,
                      std::span<const std::uint8_t> biases, std::int64_t rows, std::int64_t values, std::int64_t bits,
                      std::int64_t groupSize);

// One row per page, in page order, under the layout's geometry; the layout must carry BF16 scales.
AffineWeights weights(const std::vector<EngramRowPageContainer::AffineRow>& pages,
                      const EngramRowPageContainer::AffineLayout& layout);

// The rows [rows, values] in the scales' dtype, or in float32.
tensor::array dequantize(const AffineWeights& weights, Qwen4RowDequantization mode, tensor::StreamOrDevice stream = {});

}  // namespace Qwen4AffineRows

}  // namespace corvane
