/*
 * Maps caller positions to row blocks of an expert stack and builds the quantized product over
 * them. Both `make` overloads leave an index whose entries name existing row blocks, so `select`
 * only has to check the positions it receives before translating them. When a lease is present,
 * `select` waits on it before building the product and records the unevaluated result afterwards,
 * while `stackedWeights` evaluates its copy before returning.
 */
#include "deepseek-v41/experts/DeepSeekV41GatherOperand.hpp"

#include <numeric>
#include <string>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

std::vector<std::int32_t> identityIndex(std::int64_t count) {
    std::vector<std::int32_t> index(static_cast<std::size_t>(count));
    std::iota(index.begin(), index.end(), 0);
    return index;
}

tensor::array indexArray(const std::vector<std::int32_t>& values, tensor::Shape shape) {
    return tensor::array(values.data(), std::move(shape), tensor::int32);
}

}  // namespace

DeepSeekV41GatherOperand::DeepSeekV41GatherOperand(MXFP4Weights weights, std::vector<std::int32_t> leadingIndex,
                                                   std::shared_ptr<DeepSeekV41GatherOperandLease> lease)
    : weights_(std::move(weights)), leadingIndex_(std::move(leadingIndex)), lease_(std::move(lease)) {}

std::shared_ptr<const DeepSeekV41GatherOperand> DeepSeekV41GatherOperand::make(const MXFP4Weights& stack) {
    if (!stack.experts()) {
        MXFP4Weights one(tensor::expand_dims(stack.packed(), 0), tensor::expand_dims(stack.scales(), 0));
        // The added axis has length 1, so a missing expert count is read as one row block and the
        // index becomes {0}.
        const std::int64_t count = one.experts().value_or(1);
        return std::shared_ptr<const DeepSeekV41GatherOperand>(
            new DeepSeekV41GatherOperand(std::move(one), identityIndex(count), nullptr));
    }
    return std::shared_ptr<const DeepSeekV41GatherOperand>(
        new DeepSeekV41GatherOperand(stack, identityIndex(*stack.experts()), nullptr));
}

std::shared_ptr<const DeepSeekV41GatherOperand> DeepSeekV41GatherOperand::make(
    MXFP4Weights weights, std::vector<std::int32_t> leadingIndex,
    std::shared_ptr<DeepSeekV41GatherOperandLease> lease) {
    // Weights without an expert axis count as zero rows, so any non-empty index over them is
    // refused. With 4 rows, index 3 passes and 4 throws.
    const std::int64_t rows = weights.experts().value_or(0);
    for (const std::int32_t index : leadingIndex) {
        if (index < 0 || index >= rows) {
            throw v41::expertsError("gather operand: leading index " + std::to_string(index) + " is outside its " +
                                    std::to_string(rows) + "-expert stack");
        }
    }
    return std::shared_ptr<const DeepSeekV41GatherOperand>(
        new DeepSeekV41GatherOperand(std::move(weights), std::move(leadingIndex), std::move(lease)));
}

MXFP4Weights DeepSeekV41GatherOperand::stackedWeights() const {
    const bool identity = leadingIndex_ == identityIndex(count());
    // The row count must match too: index {0, 1} over a 4-expert stack is an identity but covers
    // only half of it, so those two rows are copied out.
    if (!lease_ && identity && weights_.experts() && *weights_.experts() == count()) return weights_;
    const tensor::array index = indexArray(leadingIndex_, {static_cast<std::int32_t>(leadingIndex_.size())});
    tensor::array packed = tensor::take(weights_.packed(), index, 0);
    tensor::array scales = tensor::take(weights_.scales(), index, 0);
    // `take` is lazy; without this the rows would be read at some later evaluation, when leased
    // rows may hold other experts.
    tensor::eval(packed, scales);
    return MXFP4Weights(std::move(packed), std::move(scales));
}

tensor::array DeepSeekV41GatherOperand::select(const tensor::array& x, const std::vector<std::int32_t>& positions,
                                               const std::vector<std::int64_t>& shape,
                                               tensor::StreamOrDevice stream) const {
    // A shape of {3, 2} needs exactly six positions. An empty `filled` also ends the test below
    // before `shape[0]` and `shape[1]` are read from a shape that is too short.
    const auto filled = shape.size() == 2 ? checkedMultiply(shape[0], shape[1]) : std::nullopt;
    if (!filled || *filled != static_cast<std::int64_t>(positions.size()) || !fitsArrayAxis(shape[0]) ||
        !fitsArrayAxis(shape[1])) {
        throw v41::expertsError("gather operand: " + std::to_string(positions.size()) +
                                " positions do not fill shape " + v41::shapeText(shape));
    }
    std::vector<std::int32_t> mapped;
    mapped.reserve(positions.size());
    for (const std::int32_t position : positions) {
        if (position < 0 || position >= count()) {
            throw v41::expertsError("gather operand: position " + std::to_string(position) +
                                    " is outside this operand's " + std::to_string(count()) + " experts");
        }
        // With `leadingIndex_` {5, 2, 7}, position 2 reads row block 7.
        mapped.push_back(leadingIndex_[static_cast<std::size_t>(position)]);
    }
    // Waiting after the checks means a refused call neither blocks nor records a fence.
    if (lease_) lease_->waitForLatest();
    const tensor::array indices =
        indexArray(mapped, {static_cast<std::int32_t>(shape[0]), static_cast<std::int32_t>(shape[1])});
    tensor::array result = weights_.gatherMatmul(x, indices, false, stream);
    if (lease_) lease_->addFence(result);
    return result;
}

}  // namespace corvane
