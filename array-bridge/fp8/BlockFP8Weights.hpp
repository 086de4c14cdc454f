// Block-FP8 linear weights (one E4M3FN byte per weight, one E8M0 scale byte per block of
// scaleBlockRows x scaleBlockColumns weights) presented to the array library's mxfp8
// product: the weight bytes as uint32 words, four codes a word, and the compact scale grid
// expanded to one scale per row and per 32 columns. Geometry, byte counts and the
// finiteness of every code are checked on the way in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "array-bridge/fp8/BlockFP8BridgeError.hpp"
#include "array-bridge/fp8/BlockFP8Geometry.hpp"
#include "array-bridge/weights/WrappedBuffers.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

enum class PackedFinitenessCheck {
    scan,                      // every weight byte is tested for the non-finite codes
    establishedForTheseBytes,  // the caller already knows these exact bytes are finite
};

class BlockFP8Weights {
public:
    // Adopts the caller's weight bytes without a copy. On success `packed` is an array over
    // them whose storage runs `releasePacked` when it is freed; on any failure nothing is
    // wrapped, the callback is not called and the caller still owns the bytes. A null base
    // counts as 0 bytes. Throws BlockFP8BridgeError: invalidGeometry, byteCount ("packed
    // weights", "compact scales"), nonFiniteWeight (unless the check is established),
    // nonFiniteScale.
    static BlockFP8Weights adopt(const void* packedBase, std::int64_t packedByteCount,
                                 std::span<const std::uint8_t> compactScales, std::int64_t outFeatures,
                                 std::int64_t inFeatures, std::int64_t scaleBlockRows, std::int64_t scaleBlockColumns,
                                 PackedFinitenessCheck finiteness, ReleaseCallback releasePacked);

    // The same checks, always scanning the weights; the bytes are copied and nothing of the
    // caller's buffers is kept.
    static BlockFP8Weights copying(std::span<const std::uint8_t> packedBytes,
                                   std::span<const std::uint8_t> compactScales, std::int64_t outFeatures,
                                   std::int64_t inFeatures, std::int64_t scaleBlockRows,
                                   std::int64_t scaleBlockColumns);

    const tensor::array& packed() const { return packed_; }
    const tensor::array& expandedScales() const { return expandedScales_; }
    std::int64_t outFeatures() const { return outFeatures_; }
    std::int64_t inFeatures() const { return inFeatures_; }
    std::int64_t scaleBlockRows() const { return scaleBlockRows_; }
    std::int64_t scaleBlockColumns() const { return scaleBlockColumns_; }
    std::int64_t compactScaleBytes() const { return compactScaleBytes_; }
    std::int64_t expandedScaleBytes() const { return expandedScaleBytes_; }

    // Rows lower..<upper with all columns; nothing is expanded again. Throws invalidGeometry.
    BlockFP8Weights rowSlice(std::int64_t lower, std::int64_t upper, tensor::StreamOrDevice s = {}) const;

    // x [..., inFeatures] (float32, float16 or bfloat16) times the weight transposed:
    // [..., outFeatures]. Throws activation for any other x.
    tensor::array matmul(const tensor::array& x, tensor::StreamOrDevice s = {}) const;
    tensor::array dequantized(std::optional<tensor::Dtype> dtype = std::nullopt, tensor::StreamOrDevice s = {}) const;

    // rows x (inFeatures / 32), absent when either is not positive or the product overflows.
    static std::optional<std::int64_t> expandedScaleByteCount(std::int64_t rows, std::int64_t inFeatures);

    // The index of the first byte whose low seven bits are all set (0x7F, 0xFF), if any.
    static std::optional<std::int64_t> firstNonFiniteCode(std::span<const std::uint8_t> bytes);

private:
    BlockFP8Weights(tensor::array packed, tensor::array expandedScales, const BlockFP8Geometry& geometry,
                    std::int64_t compactScaleBytes, std::int64_t expandedScaleBytes);

    // Checks of both constructions, in order, and the expansion; returns the expanded scales.
    static tensor::array checkAndExpand(const BlockFP8Geometry& geometry, std::span<const std::uint8_t> packedBytes,
                                        std::int64_t packedByteCount, std::span<const std::uint8_t> compactScales,
                                        bool scanWeights);

    tensor::array packed_;
    tensor::array expandedScales_;
    std::int64_t outFeatures_;
    std::int64_t inFeatures_;
    std::int64_t scaleBlockRows_;
    std::int64_t scaleBlockColumns_;
    std::int64_t compactScaleBytes_;
    std::int64_t expandedScaleBytes_;
};

}  // namespace corvane
