// MXFP4 linear weights (eight 4-bit E2M1 codes a uint32 word, one E8M0 scale byte per 32
// input features) as arrays, one matrix or a stack of experts, checked once at
// construction against what the array library's mxfp4 kernels accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "array-bridge/weights/MXFP4BridgeError.hpp"
#include "array-bridge/weights/WrappedBuffers.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

class MXFP4Weights {
public:
    static constexpr int groupSize = 32;
    static constexpr int bits = 4;

    // Validates packed (uint32 [out, in / 8], [experts] in front for a stack) and scales
    // (uint8 [out, in / 32]). Throws MXFP4BridgeError naming the first rule that fails.
    MXFP4Weights(tensor::array packed, tensor::array scales);

    // Copies a checkpoint's packed code bytes and scale bytes into new arrays after checking
    // both byte counts against the declared shape; nothing of the caller's buffers is kept.
    // An empty span counts as 0 bytes.
    static MXFP4Weights fromBytes(std::span<const std::byte> packedBytes, std::span<const std::byte> scaleBytes,
                                  std::optional<std::int64_t> experts, std::int64_t outFeatures,
                                  std::int64_t inFeatures);

    // Wraps two caller buffers as arrays without copying, in the shapes above, and validates
    // them. The buffers are handed over in every case: each release callback runs exactly
    // once, when the arrays' storage is freed, which for a refused value is before this call
    // throws.
    static MXFP4Weights makeArrays(void* packedBase, void* scalesBase, std::optional<std::int64_t> experts,
                                   std::int64_t outFeatures, std::int64_t inFeatures, ReleaseCallback releasePacked,
                                   ReleaseCallback releaseScales);

    const tensor::array& packed() const { return packed_; }
    const tensor::array& scales() const { return scales_; }
    std::optional<std::int64_t> experts() const { return experts_; }
    std::int64_t outFeatures() const { return outFeatures_; }
    std::int64_t inFeatures() const { return inFeatures_; }

    // Expert `index` of a stack as one matrix. Throws shapeMismatch ("expert <i> requested
    // from a stack of <n>" or "... of none").
    MXFP4Weights expert(std::int64_t index, tensor::StreamOrDevice s = {}) const;

    // x times the weight transposed.
    tensor::array matmul(const tensor::array& x, tensor::StreamOrDevice s = {}) const;
    // x [tokens, in] against the experts chosen per token, indices [tokens, k]: [tokens, k, out].
    // The record must be a stack and x and indices rank 2 with equal first axes.
    tensor::array gatherMatmul(const tensor::array& x, const tensor::array& indices, bool sortedIndices,
                               tensor::StreamOrDevice s = {}) const;
    tensor::array dequantized(std::optional<tensor::Dtype> dtype = std::nullopt, tensor::StreamOrDevice s = {}) const;

private:
    tensor::array packed_;
    tensor::array scales_;
    std::optional<std::int64_t> experts_;
    std::int64_t outFeatures_ = 0;
    std::int64_t inFeatures_ = 0;
};

}  // namespace corvane
