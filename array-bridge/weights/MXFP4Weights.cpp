/*
 * Checks pairs of MXFP4 arrays and runs products on them. Copying from bytes, wrapping caller
 * buffers and cutting one expert out of a stack all end in the same constructor, so the arrays are
 * checked whichever way a record is built. That constructor derives the expert, row and feature
 * counts from the arrays themselves, not from declared lengths. The products and the
 * dequantization then pass the arrays on without checking them again.
 */
#include "array-bridge/weights/MXFP4Weights.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "array-bridge/text/BridgeText.hpp"
#include "array-bridge/weights/GatheredProduct.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace {

using std::to_string;

[[noreturn]] void refuseMXFP4Shape(std::string text) { throw MXFP4BridgeError::shapeMismatch(std::move(text)); }

std::int32_t mxfp4Axis(std::int64_t length) {
    // Tested before the narrowing below, since 2147483648 would turn into a negative 32-bit
    // length.
    if (!fitsArrayAxis(length)) {
        refuseMXFP4Shape("axis length " + to_string(length) + " is outside 0...2147483647");
    }
    return static_cast<std::int32_t>(length);
}

// Rows and columns stay the last two axes in both forms, so the constructor can find them by
// counting back from the rank.
tensor::Shape mxfp4StackedShape(const std::optional<std::int64_t>& experts, std::int64_t rows, std::int64_t columns) {
    if (experts) return {mxfp4Axis(*experts), mxfp4Axis(rows), mxfp4Axis(columns)};
    return {mxfp4Axis(rows), mxfp4Axis(columns)};
}

void refuseUnlessWholeGroups(std::int64_t inFeatures) {
    // Zero passes. A negative length that is not a multiple is refused too, because the remainder
    // keeps its sign: -1 % 32 is -1.
    if (inFeatures % MXFP4Weights::groupSize != 0) {
        refuseMXFP4Shape("inFeatures " + to_string(inFeatures) + " is not a multiple of groupSize " +
                         to_string(MXFP4Weights::groupSize) + "; partial final groups are not supported");
    }
}

// A copy of the bytes as uint32 words, read little-endian like the checkpoint's stream.
tensor::array copyWords(std::span<const std::byte> bytes, tensor::Shape shape) {
    const void* data = bytes.data();
    // The direct path reads the bytes through a uint32 pointer, which needs 4-byte alignment; a
    // span cut from the middle of a file may lack it and goes through an aligned vector instead.
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint32_t) == 0) {
        return tensor::array(static_cast<const std::uint32_t*>(data), std::move(shape), tensor::uint32);
    }
    // The division drops no bytes here: fromBytes has already insisted on whole groups, and each
    // group of 32 codes fills 16 bytes, or 4 words.
    std::vector<std::uint32_t> words(bytes.size() / sizeof(std::uint32_t));
    std::memcpy(words.data(), data, words.size() * sizeof(std::uint32_t));
    return tensor::array(words.data(), std::move(shape), tensor::uint32);
}

}  // namespace

MXFP4Weights::MXFP4Weights(tensor::array packed, tensor::array scales)
    : packed_(std::move(packed)), scales_(std::move(scales)) {
    if (packed_.dtype() != tensor::uint32) throw MXFP4BridgeError(MXFP4BridgeError::WrongPackedDType{packed_.dtype()});
    if (scales_.dtype() != tensor::uint8) throw MXFP4BridgeError(MXFP4BridgeError::WrongScalesDType{scales_.dtype()});
    // The rank is settled before any axis is read, because the indexes rank - 2 and rank - 1 below
    // are only meaningful for rank 2 or 3.
    const int rank = packed_.ndim();
    if (rank != scales_.ndim() || (rank != 2 && rank != 3)) {
        throw MXFP4BridgeError(MXFP4BridgeError::WrongRank{packed_.shape(), scales_.shape()});
    }
    if (rank == 3) {
        if (packed_.shape(0) != scales_.shape(0)) {
            refuseMXFP4Shape("expert count differs: packed has " + to_string(packed_.shape(0)) + ", scales has " +
                             to_string(scales_.shape(0)));
        }
        // Set for rank 3 only; an empty value is what marks a single matrix, and expert() relies
        // on it.
        experts_ = packed_.shape(0);
    }
    if (packed_.shape(rank - 2) != scales_.shape(rank - 2)) {
        refuseMXFP4Shape("row count differs: packed has " + to_string(packed_.shape(rank - 2)) + ", scales has " +
                         to_string(scales_.shape(rank - 2)));
    }
    outFeatures_ = packed_.shape(rank - 2);
    // Widened before multiplying: 268435456 words already stand for 2147483648 features, one more
    // than a 32-bit int holds.
    inFeatures_ = static_cast<std::int64_t>(packed_.shape(rank - 1)) * 8;
    refuseUnlessWholeGroups(inFeatures_);
    // For example, 8 words a row give 64 features, so each row needs 2 scales.
    const std::int64_t groups = inFeatures_ / groupSize;
    if (scales_.shape(rank - 1) != groups) {
        refuseMXFP4Shape("group count differs: " + to_string(inFeatures_) + " input features need " +
                         to_string(groups) + " scales per row, got " + to_string(scales_.shape(rank - 1)));
    }
}

MXFP4Weights MXFP4Weights::fromBytes(std::span<const std::byte> packedBytes, std::span<const std::byte> scaleBytes,
                                     std::optional<std::int64_t> experts, std::int64_t outFeatures,
                                     std::int64_t inFeatures) {
    for (std::int64_t length : {experts.value_or(1), outFeatures, inFeatures}) {
        // Only negative lengths are refused here, as two of them would multiply to a plausible
        // positive count. A large inFeatures may still be valid, since only its eighth and its
        // thirty-second part become axes.
        if (length < 0) mxfp4Axis(length);
    }
    std::int64_t values = 0;
    if (__builtin_mul_overflow(experts.value_or(1), outFeatures, &values) ||
        __builtin_mul_overflow(values, inFeatures, &values)) {
        refuseMXFP4Shape("the declared shape holds more values than an integer counts");
    }
    const auto packedCount = static_cast<std::int64_t>(packedBytes.size());
    // Two 4-bit codes share a byte. A declared 2 x 64 matrix holds 128 values, so it needs 64
    // packed bytes and 128 / 32 = 4 scale bytes.
    if (packedCount != values / 2) {
        refuseMXFP4Shape("packed byte count " + to_string(packedCount) + " does not match " + to_string(values / 2) +
                         " implied by the declared shape");
    }
    const auto scaleCount = static_cast<std::int64_t>(scaleBytes.size());
    if (scaleCount != values / 32) {
        refuseMXFP4Shape("scale byte count " + to_string(scaleCount) + " does not match " + to_string(values / 32) +
                         " implied by the declared shape");
    }
    // A row that is not whole groups cannot be cut into word and scale axes that hold
    // exactly these bytes; it is the same refusal validation gives.
    refuseUnlessWholeGroups(inFeatures);
    tensor::array packed = copyWords(packedBytes, mxfp4StackedShape(experts, outFeatures, inFeatures / 8));
    tensor::array scales(reinterpret_cast<const std::uint8_t*>(scaleBytes.data()),
                         mxfp4StackedShape(experts, outFeatures, inFeatures / groupSize), tensor::uint8);
    return MXFP4Weights(std::move(packed), std::move(scales));
}

MXFP4Weights MXFP4Weights::makeArrays(void* packedBase, void* scalesBase, std::optional<std::int64_t> experts,
                                      std::int64_t outFeatures, std::int64_t inFeatures, ReleaseCallback releasePacked,
                                      ReleaseCallback releaseScales) {
    // Declared before the arrays so that it owns both callbacks from the start. If building a
    // shape throws, the callbacks not yet moved into an array run when this object is destroyed.
    PendingReleases pending({std::move(releasePacked), std::move(releaseScales)});
    tensor::array packed =
        pending.wrap(0, packedBase, mxfp4StackedShape(experts, outFeatures, inFeatures / 8), tensor::uint32);
    tensor::array scales =
        pending.wrap(1, scalesBase, mxfp4StackedShape(experts, outFeatures, inFeatures / groupSize), tensor::uint8);
    // The truncated axes of a row that is not whole groups could otherwise pass as a
    // narrower matrix over the same memory.
    refuseUnlessWholeGroups(inFeatures);
    return MXFP4Weights(std::move(packed), std::move(scales));
}

MXFP4Weights MXFP4Weights::expert(std::int64_t index, tensor::StreamOrDevice s) const {
    if (!experts_ || index < 0 || index >= *experts_) {
        refuseMXFP4Shape("expert " + to_string(index) + " requested from a stack of " +
                         (experts_ ? to_string(*experts_) : std::string("none")));
    }
    // Takes the range [index, index + 1) on the first axis and drops that axis: expert 2 of a [4,
    // 5, 8] array is sliced from [2, 0, 0] to [3, 5, 8] and becomes [5, 8]. The index fits 32 bits
    // because it is below an axis length.
    auto at = [&](const tensor::array& a) {
        tensor::Shape start(a.shape().size(), 0);
        tensor::Shape stop = a.shape();
        start[0] = static_cast<std::int32_t>(index);
        stop[0] = start[0] + 1;
        return tensor::squeeze(tensor::slice(a, start, stop, s), 0, s);
    };
    // Both arrays are now rank 2, so the new record has no expert count and cannot be asked for an
    // expert again.
    return MXFP4Weights(at(packed_), at(scales_));
}

tensor::array MXFP4Weights::matmul(const tensor::array& x, tensor::StreamOrDevice s) const {
    return tensor::quantized_matmul(x, packed_, scales_, std::nullopt, true, groupSize, bits, "mxfp4", s);
}

tensor::array MXFP4Weights::gatherMatmul(const tensor::array& x, const tensor::array& indices, bool sortedIndices,
                                         tensor::StreamOrDevice s) const {
    // A named local because QuantizedStack holds references; it has to live until the product call
    // returns.
    const std::optional<tensor::array> noBiases;
    return gatheredQuantizedProduct({packed_, scales_, noBiases, groupSize, bits, "mxfp4", inFeatures_, outFeatures_},
                                    x, indices, sortedIndices, s);
}

tensor::array MXFP4Weights::dequantized(std::optional<tensor::Dtype> dtype, tensor::StreamOrDevice s) const {
    return tensor::dequantize(packed_, scales_, std::nullopt, groupSize, bits, "mxfp4", dtype, s);
}

}  // namespace corvane
