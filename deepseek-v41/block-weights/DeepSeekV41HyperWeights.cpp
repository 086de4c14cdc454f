/*
 * Fills a HyperWeights by reading eight plain tensors from an opened block unit, one after
 * another, with the same check and copy setting passed to each read. The result is put together
 * only after the last read has returned, so a read that throws leaves the caller with the error
 * and no partly filled weights.
 */
#include "deepseek-v41/block-weights/DeepSeekV41HyperWeights.hpp"

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"

namespace corvane::DeepSeekV41DenseBlock {

HyperWeights HyperWeights::load(DeepSeekV41BlockArtifact& unit, const std::function<void()>* check, bool copy) {
    using Vector = DeepSeekV41BlockVector;
    // Each read is its own statement so that the reads happen, and fail, in field order.
    tensor::array attentionFunction = unit.plainTensor(Vector::hyperAttentionFunction, check, copy);
    tensor::array attentionBase = unit.plainTensor(Vector::hyperAttentionBase, check, copy);
    tensor::array attentionScale = unit.plainTensor(Vector::hyperAttentionScale, check, copy);
    tensor::array feedForwardFunction = unit.plainTensor(Vector::hyperFeedForwardFunction, check, copy);
    tensor::array feedForwardBase = unit.plainTensor(Vector::hyperFeedForwardBase, check, copy);
    tensor::array feedForwardScale = unit.plainTensor(Vector::hyperFeedForwardScale, check, copy);
    tensor::array attentionNorm = unit.plainTensor(Vector::attentionNorm, check, copy);
    tensor::array feedForwardNorm = unit.plainTensor(Vector::feedForwardNorm, check, copy);
    // The initializers are matched to the fields by position, and all eight have the same type. A
    // swapped pair would compile and silently exchange two weights, so this order must follow the
    // struct's.
    return HyperWeights{std::move(attentionFunction),   std::move(attentionBase),   std::move(attentionScale),
                        std::move(feedForwardFunction), std::move(feedForwardBase), std::move(feedForwardScale),
                        std::move(attentionNorm),       std::move(feedForwardNorm)};
}

}  // namespace corvane::DeepSeekV41DenseBlock
