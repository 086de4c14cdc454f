// How the V4.1 model reads every weight: embedding rows, engram rows, each block's weights lent for
// one call, the final norm and the output logits. The opened model artifact is its implementation
// over a published artifact; tests may stand in with their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "deepseek-v41/block-weights/DeepSeekV41HyperWeights.hpp"
#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/operators/DeepSeekV41Engram.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// The weights of one backbone block as the model's block body uses them.
struct DeepSeekV41BlockWeights {
    struct Engram {
        BlockFP8Weights keyValue;
        tensor::array queryWeight;
        tensor::array keyWeight;
        std::shared_ptr<DeepSeekV41EngramRowProvider> rowProvider;
    };

    DeepSeekV41DenseBlock::HyperWeights hyper;
    DeepSeekV41AttentionWeights attention;
    tensor::array gateWeight;
    tensor::array gateBias;
    BlockFP8Weights sharedGate;
    BlockFP8Weights sharedDown;
    BlockFP8Weights sharedUp;
    std::shared_ptr<DeepSeekV41RoutedExpertSource> experts;
    std::optional<Engram> engram;
};

class DeepSeekV41WeightSource {
public:
    // Called with the block's weights, which live only for the call; may throw.
    using BlockBody = std::function<void(const DeepSeekV41BlockWeights&)>;

    virtual ~DeepSeekV41WeightSource() = default;

    // The embedding rows of the tokens, [T, hidden].
    virtual tensor::array embeddingRows(const std::vector<std::int64_t>& tokens) = 0;
    virtual tensor::array finalNormWeight() = 0;
    // Logits [T, vocabulary] of the final hidden states [T, hidden].
    virtual tensor::array headLogits(const tensor::array& hidden) = 0;
    // Lends block `block`'s weights to `body` for one call; the body's error passes on.
    virtual void blockWeights(std::int64_t block, const BlockBody& body) = 0;
    // Prepares the pass's engram rows: one entry per engram block, each a list of row-index lists.
    virtual void engramRows(const std::vector<std::vector<std::vector<std::int64_t>>>& requests) = 0;

    // blockWeights returning the body's result.
    template <class Body>
    auto withBlockWeights(std::int64_t block, Body&& body) {
        using Result = std::invoke_result_t<Body&, const DeepSeekV41BlockWeights&>;
        if constexpr (std::is_void_v<Result>) {
            blockWeights(block, BlockBody(std::forward<Body>(body)));
        } else {
            std::optional<Result> result;
            blockWeights(block, [&](const DeepSeekV41BlockWeights& weights) { result.emplace(body(weights)); });
            return std::move(*result);
        }
    }
};

}  // namespace corvane
