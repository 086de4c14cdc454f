// Affine quantized linear weights (n-bit codes with a scale and a bias per group) as arrays,
// one matrix or a stack of experts, checked once at construction against what the array
// library's affine kernels accept, so a malformed checkpoint fails at load time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "array-bridge/weights/AffineBridgeError.hpp"
#include "array-bridge/weights/WrappedBuffers.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

class AffineWeights {
public:
    // The widths the array library packs and the group sizes its affine quantizer produces,
    // in the order the error texts print them.
    static constexpr std::array<int, 6> supportedBits{2, 3, 4, 5, 6, 8};
    static constexpr std::array<int, 3> supportedGroupSizes{32, 64, 128};

    // Validates packed (uint32 [out, words] or [experts, out, words]), scales and biases
    // (one per group, one floating type) against the group size and width. Throws
    // AffineBridgeError naming the first rule that fails.
    AffineWeights(tensor::array packed, tensor::array scales, tensor::array biases, std::int64_t groupSize,
                  std::int64_t bits);

    // Wraps three caller buffers as arrays without copying (codes uint32 [out, in x bits / 32],
    // scales and biases of `scaleDType` [out, in / groupSize], [experts] in front for a stack),
    // then validates them. The buffers are handed over in every case: each release callback
    // runs exactly once, when the arrays' storage is freed, which for a refused value is before
    // this call throws.
    static AffineWeights makeArrays(void* packedBase, void* scalesBase, void* biasesBase, tensor::Dtype scaleDType,
                                    std::optional<std::int64_t> experts, std::int64_t outFeatures,
                                    std::int64_t inFeatures, std::int64_t groupSize, std::int64_t bits,
                                    ReleaseCallback releasePacked, ReleaseCallback releaseScales,
                                    ReleaseCallback releaseBiases);

    const tensor::array& packed() const { return packed_; }
    const tensor::array& scales() const { return scales_; }
    const tensor::array& biases() const { return biases_; }
    std::int64_t groupSize() const { return groupSize_; }
    std::int64_t bits() const { return bits_; }
    std::optional<std::int64_t> experts() const { return experts_; }
    std::int64_t outFeatures() const { return outFeatures_; }
    std::int64_t inFeatures() const { return inFeatures_; }

    // Expert `index` of a stack as a stack of one. Throws shapeMismatch ("expert <i> requested
    // from a stack of <n>" or "... of none") for one matrix or an index outside the stack.
    AffineWeights expertSlice(std::int64_t index, tensor::StreamOrDevice s = {}) const;
    // Expert `index` of a stack as one matrix; the same refusal.
    AffineWeights expert(std::int64_t index, tensor::StreamOrDevice s = {}) const;

    // x times the weight transposed.
    tensor::array matmul(const tensor::array& x, tensor::StreamOrDevice s = {}) const;
    // x [tokens, in] against the experts chosen per token, indices [tokens, k]: [tokens, k, out].
    // The record must be a stack and x and indices rank 2 with equal first axes.
    tensor::array gatherMatmul(const tensor::array& x, const tensor::array& indices, bool sortedIndices,
                               tensor::StreamOrDevice s = {}) const;
    tensor::array dequantized(std::optional<tensor::Dtype> dtype = std::nullopt, tensor::StreamOrDevice s = {}) const;

private:
    void checkExpertIndex(std::int64_t index) const;

    tensor::array packed_;
    tensor::array scales_;
    tensor::array biases_;
    std::int64_t groupSize_;
    std::int64_t bits_;
    std::optional<std::int64_t> experts_;
    std::int64_t outFeatures_ = 0;
    std::int64_t inFeatures_ = 0;
};

}  // namespace corvane
