/*
 * Holds affine quantized weights whose geometry is proved once, in the constructor, and then
 * relied on by the products. makeArrays wraps raw buffers and ends in that constructor, and so do
 * expertSlice and expert, so a derived record passes the same checks as a loaded one. The feature
 * counts are derived from the packed shape instead of being taken from the caller. Refusals leave
 * as AffineBridgeError, those about axes, widths and group sizes through refuseAffineShape.
 */
#include "array-bridge/weights/AffineWeights.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "array-bridge/text/BridgeText.hpp"
#include "array-bridge/weights/GatheredProduct.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace {

using std::to_string;

// The comparison is made in 64 bits, so a huge value cannot be cut down to a supported one: 2^32 +
// 4 does not match 4.
bool contains(std::span<const int> values, std::int64_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

[[noreturn]] void refuseAffineShape(std::string text) { throw AffineBridgeError::shapeMismatch(std::move(text)); }

// Checks before narrowing, so a length that does not fit is refused with its full value in the
// text and never wraps to another axis length.
std::int32_t affineAxis(std::int64_t length) {
    if (!fitsArrayAxis(length)) {
        refuseAffineShape("axis length " + to_string(length) + " is outside 0...2147483647");
    }
    return static_cast<std::int32_t>(length);
}

tensor::Shape affineStackedShape(const std::optional<std::int64_t>& experts, std::int32_t rows, std::int32_t columns) {
    if (experts) return {affineAxis(*experts), rows, columns};
    return {rows, columns};
}

}  // namespace

// The order of the checks matters: the rank is settled before axes are indexed from the end, and
// width and group size before they are used as divisors. When several rules are broken, the first
// one tested decides the error.
AffineWeights::AffineWeights(tensor::array packed, tensor::array scales, tensor::array biases, std::int64_t groupSize,
                             std::int64_t bits)
    : packed_(std::move(packed)),
      scales_(std::move(scales)),
      biases_(std::move(biases)),
      groupSize_(groupSize),
      bits_(bits) {
    using tensor::Dtype;
    if (packed_.dtype() != tensor::uint32)
        throw AffineBridgeError(AffineBridgeError::WrongPackedDType{packed_.dtype()});
    const Dtype scaleType = scales_.dtype();
    if (scaleType != tensor::bfloat16 && scaleType != tensor::float16 && scaleType != tensor::float32) {
        throw AffineBridgeError(AffineBridgeError::WrongScaleDType{scaleType});
    }
    if (biases_.dtype() != scaleType) {
        throw AffineBridgeError(AffineBridgeError::ScaleBiasDTypeMismatch{scaleType, biases_.dtype()});
    }
    // Once the shapes are equal, the rank, expert, row and group checks below look at the scales
    // alone and hold for the biases too.
    if (scales_.shape() != biases_.shape()) {
        refuseAffineShape("scales " + BridgeText::shape(scales_.shape()) + " and biases " +
                          BridgeText::shape(biases_.shape()) + " must have one shape");
    }
    const int rank = packed_.ndim();
    if (rank != scales_.ndim() || (rank != 2 && rank != 3)) {
        throw AffineBridgeError(AffineBridgeError::WrongRank{packed_.shape(), scales_.shape()});
    }
    if (!contains(supportedBits, bits_)) {
        refuseAffineShape("bits " + to_string(bits_) + " is not an affine width MLX packs " +
                          BridgeText::list(supportedBits));
    }
    if (!contains(supportedGroupSizes, groupSize_)) {
        refuseAffineShape("group size " + to_string(groupSize_) + " is not one MLX's affine quantizer produces " +
                          BridgeText::list(supportedGroupSizes));
    }
    if (rank == 3) {
        if (packed_.shape(0) != scales_.shape(0)) {
            refuseAffineShape("expert count differs: packed has " + to_string(packed_.shape(0)) + ", scales has " +
                              to_string(scales_.shape(0)));
        }
        // Set only for rank 3. An empty experts_ is what marks a single matrix, and
        // checkExpertIndex depends on that.
        experts_ = packed_.shape(0);
    }
    if (packed_.shape(rank - 2) != scales_.shape(rank - 2)) {
        refuseAffineShape("row count differs: packed has " + to_string(packed_.shape(rank - 2)) + ", scales has " +
                          to_string(scales_.shape(rank - 2)));
    }
    outFeatures_ = packed_.shape(rank - 2);
    const std::int64_t words = packed_.shape(rank - 1);
    // Widths 2, 4 and 8 divide 32 and always pass. The others depend on the word count: 3 words
    // are 96 bits, which is 32 values of 3 bits but leaves one bit over at width 5.
    if ((words * 32) % bits_ != 0) {
        refuseAffineShape(to_string(words) + " packed words a row are not a whole number of " + to_string(bits_) +
                          "-bit values");
    }
    // For example, 64 words at 4 bits are 2048 / 4 = 512 features, which at group size 64 need 8
    // scales in each row.
    inFeatures_ = words * 32 / bits_;
    if (inFeatures_ % groupSize_ != 0) {
        refuseAffineShape("inFeatures " + to_string(inFeatures_) + " is not a multiple of the group size " +
                          to_string(groupSize_) + "; partial final groups are not supported");
    }
    const std::int64_t groups = inFeatures_ / groupSize_;
    if (scales_.shape(rank - 1) != groups) {
        refuseAffineShape("group count differs: " + to_string(inFeatures_) + " input features at group size " +
                          to_string(groupSize_) + " need " + to_string(groups) + " scales per row, got " +
                          to_string(scales_.shape(rank - 1)));
    }
}

AffineWeights AffineWeights::makeArrays(void* packedBase, void* scalesBase, void* biasesBase, tensor::Dtype scaleDType,
                                        std::optional<std::int64_t> experts, std::int64_t outFeatures,
                                        std::int64_t inFeatures, std::int64_t groupSize, std::int64_t bits,
                                        ReleaseCallback releasePacked, ReleaseCallback releaseScales,
                                        ReleaseCallback releaseBiases) {
    // Takes over the callbacks ahead of the first check that can throw, because the buffers count
    // as handed over even when the call refuses them.
    PendingReleases pending({std::move(releasePacked), std::move(releaseScales), std::move(releaseBiases)});
    // Dividing the limit by 64, the largest width let through below, keeps inFeatures * bits from
    // overflowing.
    if (inFeatures < 0 || inFeatures > std::numeric_limits<std::int64_t>::max() / 64) {
        refuseAffineShape("axis length " + to_string(inFeatures) + " is outside 0...2147483647");
    }
    // A width or group size outside the supported lists gives axes that validation refuses
    // below with its own text; such values only must not reach a division or an overflow.
    const bool plausibleBits = bits >= 1 && bits <= 64;
    // The division rounds down, so a remainder is lost from the shape; the check after the wraps
    // catches it.
    const std::int64_t wordsPerRow = plausibleBits ? inFeatures * bits / 32 : 0;
    const std::int64_t groupsPerRow = groupSize > 0 ? inFeatures / groupSize : 0;
    const std::int32_t rows = affineAxis(outFeatures);
    tensor::array packed =
        pending.wrap(0, packedBase, affineStackedShape(experts, rows, affineAxis(wordsPerRow)), tensor::uint32);
    tensor::array scales =
        pending.wrap(1, scalesBase, affineStackedShape(experts, rows, affineAxis(groupsPerRow)), scaleDType);
    tensor::array biases =
        pending.wrap(2, biasesBase, affineStackedShape(experts, rows, affineAxis(groupsPerRow)), scaleDType);
    // The constructor sees only the rounded axes and could not notice this. 100 features at 3 bits
    // are 300 bits, rounded down to 9 words; with group size 32 that gives 3 groups, and the
    // constructor would accept the record as one of 96 features.
    if (plausibleBits && (inFeatures * bits) % 32 != 0) {
        refuseAffineShape(to_string(inFeatures) + " input features at " + to_string(bits) +
                          " bits are not whole uint32 words");
    }
    return AffineWeights(std::move(packed), std::move(scales), std::move(biases), groupSize, bits);
}

void AffineWeights::checkExpertIndex(std::int64_t index) const {
    // The test for a missing stack comes first, so the count is read only when there is one.
    if (!experts_ || index < 0 || index >= *experts_) {
        refuseAffineShape("expert " + to_string(index) + " requested from a stack of " +
                          (experts_ ? to_string(*experts_) : std::string("none")));
    }
}

AffineWeights AffineWeights::expertSlice(std::int64_t index, tensor::StreamOrDevice s) const {
    checkExpertIndex(index);
    const auto first = static_cast<std::int32_t>(index);
    // Cuts axis 0 to one entry and keeps it, so the result is still rank 3. Index 2 of an [8, 16,
    // 64] array runs from [2, 0, 0] to [3, 16, 64] and gives [1, 16, 64]. The same cut on all
    // three arrays keeps them in agreement.
    auto sliceOf = [&](const tensor::array& a) {
        tensor::Shape start(a.shape().size(), 0);
        tensor::Shape stop = a.shape();
        start[0] = first;
        stop[0] = first + 1;
        return tensor::slice(a, start, stop, s);
    };
    return AffineWeights(sliceOf(packed_), sliceOf(scales_), sliceOf(biases_), groupSize_, bits_);
}

AffineWeights AffineWeights::expert(std::int64_t index, tensor::StreamOrDevice s) const {
    // The index check happens inside expertSlice. Squeezing axis 0 by name leaves other axes of
    // length 1 alone, so the result is rank 2 and its experts() is empty.
    const AffineWeights one = expertSlice(index, s);
    return AffineWeights(tensor::squeeze(one.packed_, 0, s), tensor::squeeze(one.scales_, 0, s),
                         tensor::squeeze(one.biases_, 0, s), groupSize_, bits_);
}

tensor::array AffineWeights::matmul(const tensor::array& x, tensor::StreamOrDevice s) const {
    // The narrowing casts lose nothing, since construction admits only widths up to 8 and group
    // sizes up to 128.
    return tensor::quantized_matmul(x, packed_, scales_, biases_, true, static_cast<int>(groupSize_),
                                    static_cast<int>(bits_), "affine", s);
}

tensor::array AffineWeights::gatherMatmul(const tensor::array& x, const tensor::array& indices, bool sortedIndices,
                                          tensor::StreamOrDevice s) const {
    const std::optional<tensor::array> biases = biases_;
    // The feature counts size the reshapes in the shared product: x [5, in] becomes [5, 1, 1, in],
    // and with indices [5, 2] the result is [5, 2, out]. Pass sortedIndices as true only for
    // indices that really are in order, since it selects the grouped kernel.
    return gatheredQuantizedProduct({packed_, scales_, biases, static_cast<int>(groupSize_), static_cast<int>(bits_),
                                     "affine", inFeatures_, outFeatures_},
                                    x, indices, sortedIndices, s);
}

tensor::array AffineWeights::dequantized(std::optional<tensor::Dtype> dtype, tensor::StreamOrDevice s) const {
    return tensor::dequantize(packed_, scales_, biases_, static_cast<int>(groupSize_), static_cast<int>(bits_),
                              "affine", dtype, s);
}

}  // namespace corvane
