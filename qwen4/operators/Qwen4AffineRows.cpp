// Affine weights from row bytes and row pages, and row dequantization.
#include "qwen4/operators/Qwen4AffineRows.hpp"

#include <limits>
#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {

// The test covers both enumerators; a third one would come out as "float32" until it gets a branch
// of its own.
std::string_view rawValue(Qwen4RowDequantization mode) {
    return mode == Qwen4RowDequantization::scaleDType ? "scale-dtype" : "float32";
}

namespace Qwen4AffineRows {
namespace {

// Used for the refusal text of the page overload. The switch has no default, so a compiler can
// warn when an enumerator is added without a case.
std::string_view scaleDTypeName(TileScaleDType dtype) {
    switch (dtype) {
        case TileScaleDType::uint8E8M0:
            return "uint8E8M0";
        case TileScaleDType::float16:
            return "float16";
        case TileScaleDType::bfloat16:
            return "bfloat16";
        case TileScaleDType::float32:
            return "float32";
    }
    return "unknown";
}

// Builds a [rows, columns] uint8 matrix and reinterprets its bits, which divides the last axis by
// the element size: [4, 64] bytes become [4, 16] as uint32 or [4, 32] as bfloat16. Columns are
// counted in bytes and must be a multiple of that size.
tensor::array byteMatrix(std::span<const std::uint8_t> bytes, std::int64_t rows, std::int64_t columns,
                         tensor::Dtype as) {
    tensor::array raw(bytes.data(), {static_cast<int>(rows), static_cast<int>(columns)}, tensor::uint8);
    return tensor::view(raw, as);
}

}  // namespace

AffineWeights weights(std::span<const std::uint8_t> packed, std::span<const std::uint8_t> scales,
                      std::span<const std::uint8_t> biases, std::int64_t rows, std::int64_t values, std::int64_t bits,
                      std::int64_t groupSize) {
    std::int64_t valueBits = 0;
    // The order of the tests matters: groupSize is known to be positive before the modulo, and
    // valueBits is read only once the product is known not to overflow. Rows must fill whole
    // 32-bit words: 64 values at 4 bits are 256 bits, or 8 words, while 4 values at 4 bits are 16
    // bits and are refused.
    if (rows <= 0 || values <= 0 || groupSize <= 0 || bits <= 0 || values % groupSize != 0 ||
        __builtin_mul_overflow(values, bits, &valueBits) || valueBits % 32 != 0) {
        qwen4ops::refuse(std::to_string(rows) + " affine rows of " + std::to_string(values) + " values at " +
                         std::to_string(bits) + " bits, group " + std::to_string(groupSize));
    }
    // The division is exact because valueBits is a multiple of 32, and rowBytes is a multiple of
    // 4, as the uint32 view needs.
    const std::int64_t rowBytes = valueBits / 8;
    const std::int64_t groups = values / groupSize;
    std::int64_t packedBytes = 0, scaleBytes = 0;
    // Each group has a 2-byte scale and a 2-byte bias. For 3 rows of 64 values at 4 bits in groups
    // of 32, packedBytes is 3 * 32 = 96 and scaleBytes is 3 * 2 * 2 = 12, which the biases must
    // match too.
    const bool overflow = __builtin_mul_overflow(rows, rowBytes, &packedBytes) ||
                          __builtin_mul_overflow(rows, groups, &scaleBytes) ||
                          __builtin_mul_overflow(scaleBytes, std::int64_t{2}, &scaleBytes);
    // Array axes are 32-bit: a matrix past them is refused here rather than wrapped.
    constexpr std::int64_t axisLimit = std::numeric_limits<std::int32_t>::max();
    // Overflow is tested first, so the totals are compared only when they are valid. The sizes
    // must match exactly, since byteMatrix passes on a bare pointer without the span's length.
    if (overflow || rows > axisLimit || rowBytes > axisLimit ||
        static_cast<std::int64_t>(packed.size()) != packedBytes ||
        static_cast<std::int64_t>(scales.size()) != scaleBytes ||
        static_cast<std::int64_t>(biases.size()) != scaleBytes) {
        qwen4ops::refuse("affine rows: " + std::to_string(packed.size()) + " packed, " + std::to_string(scales.size()) +
                         " scale and " + std::to_string(biases.size()) + " bias bytes for " + std::to_string(rows) +
                         " rows of " + std::to_string(values) + " values");
    }
    // The scale and bias widths are given in bytes, so the bfloat16 view turns 2 * groups columns
    // into one per group.
    return AffineWeights(byteMatrix(packed, rows, rowBytes, tensor::uint32),
                         byteMatrix(scales, rows, 2 * groups, tensor::bfloat16),
                         byteMatrix(biases, rows, 2 * groups, tensor::bfloat16), groupSize, bits);
}

// Joins the pages' bytes into three runs and leaves the geometry and size checks to the span
// overload. An empty page list arrives there as zero rows and is refused.
AffineWeights weights(const std::vector<EngramRowPageContainer::AffineRow>& pages,
                      const EngramRowPageContainer::AffineLayout& layout) {
    // Must be checked here, because the span overload sees only bytes: float16 scales also take 2
    // bytes each, so they would pass its size check and be read as different numbers.
    if (layout.scaleDType != TileScaleDType::bfloat16) {
        qwen4ops::refuse("affine row pages carry BF16 scales, got " + std::string(scaleDTypeName(layout.scaleDType)));
    }
    std::vector<std::uint8_t> packed, scales, biases;
    for (const auto& page : pages) {
        packed.insert(packed.end(), page.packed.begin(), page.packed.end());
        scales.insert(scales.end(), page.scales.begin(), page.scales.end());
        biases.insert(biases.end(), page.biases.begin(), page.biases.end());
    }
    return weights(packed, scales, biases, static_cast<std::int64_t>(pages.size()), layout.rowValues, layout.bits,
                   layout.groupSize);
}

tensor::array dequantize(const AffineWeights& weights, Qwen4RowDequantization mode, tensor::StreamOrDevice stream) {
    auto scales = weights.scales();
    auto biases = weights.biases();
    // Scales and biases are widened together, before the arithmetic, so the rows are computed in
    // float32 rather than rounded first and widened later. In the other mode both pass through as
    // they are.
    if (mode == Qwen4RowDequantization::float32) {
        scales = tensor::astype(scales, tensor::float32, stream);
        biases = tensor::astype(biases, tensor::float32, stream);
    }
    return tensor::dequantize(weights.packed(), scales, biases, static_cast<int>(weights.groupSize()),
                              static_cast<int>(weights.bits()), "affine", std::nullopt, stream);
}

}  // namespace Qwen4AffineRows

}  // namespace corvane
