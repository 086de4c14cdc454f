#include "deepseek-v41/block-weights/DeepSeekV41HyperWeights.hpp"

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"

namespace corvane::DeepSeekV41DenseBlock {

HyperWeights HyperWeights::load(DeepSeekV41BlockArtifact& unit, const std::function<void()>* check) {
    using Vector = DeepSeekV41BlockVector;
    // Each read is its own statement so that the reads happen, and fail, in field order.
    tensor::array attentionFunction = unit.plainTensor(Vector::hyperAttentionFunction, check);
    tensor::array attentionBase = unit.plainTensor(Vector::hyperAttentionBase, check);
    tensor::array attentionScale = unit.plainTensor(Vector::hyperAttentionScale, check);
    tensor::array feedForwardFunction = unit.plainTensor(Vector::hyperFeedForwardFunction, check);
    tensor::array feedForwardBase = unit.plainTensor(Vector::hyperFeedForwardBase, check);
    tensor::array feedForwardScale = unit.plainTensor(Vector::hyperFeedForwardScale, check);
    tensor::array attentionNorm = unit.plainTensor(Vector::attentionNorm, check);
    tensor::array feedForwardNorm = unit.plainTensor(Vector::feedForwardNorm, check);
    return HyperWeights{std::move(attentionFunction),   std::move(attentionBase),   std::move(attentionScale),
                        std::move(feedForwardFunction), std::move(feedForwardBase), std::move(feedForwardScale),
                        std::move(attentionNorm),       std::move(feedForwardNorm)};
}

}  // namespace corvane::DeepSeekV41DenseBlock
