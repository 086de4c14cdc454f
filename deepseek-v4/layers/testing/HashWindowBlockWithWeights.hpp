// The hash-window V4 layer over in-memory weights, for tests: the weight set, its checks, its plain
// tensors and projections, and the prefill and decode with any expert tiles.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"

namespace corvane::DeepSeekV4HashWindowBlock {

// The layer's weights in memory; projection matrices are plain floating arrays.
struct Weights {
    tensor::array attentionNorm = tensor::array(0.0f);
    tensor::array queryA = tensor::array(0.0f);
    tensor::array queryNorm = tensor::array(0.0f);
    tensor::array queryB = tensor::array(0.0f);
    tensor::array keyValue = tensor::array(0.0f);
    tensor::array keyValueNorm = tensor::array(0.0f);
    tensor::array sinks = tensor::array(0.0f);
    tensor::array outputGroup = tensor::array(0.0f);
    tensor::array output = tensor::array(0.0f);
    tensor::array attentionHyperFunction = tensor::array(0.0f);
    tensor::array attentionHyperScale = tensor::array(0.0f);
    tensor::array attentionHyperBase = tensor::array(0.0f);
    tensor::array ffnNorm = tensor::array(0.0f);
    tensor::array router = tensor::array(0.0f);
    tensor::array sharedGate = tensor::array(0.0f);
    tensor::array sharedDown = tensor::array(0.0f);
    tensor::array sharedUp = tensor::array(0.0f);
    tensor::array ffnHyperFunction = tensor::array(0.0f);
    tensor::array ffnHyperScale = tensor::array(0.0f);
    tensor::array ffnHyperBase = tensor::array(0.0f);
};

// The residual and ids, the table against the geometry and every tensor's shape and dtype; throws
// DeepSeekV4Error.
void checkWeights(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                  std::int64_t tableExpertsPerToken, std::int64_t tableExpertCount, const Weights& weights,
                  const Geometry& geometry, const Widths& widths);

// The plain tensors of in-memory weights, and their projections: activations rounded through FP8
// in blocks of 128 before the query, key/value and shared-expert products and around the grouped
// output, as the layer-unit projections do.
PlainWeights plainWeights(const Weights& weights);
Projections projectionsWithWeights(const Weights& weights, const Geometry& geometry, const Widths& widths);

// Any expert tiles, no accounting, finiteness always validated.
PrefillResult prefillWithWeights(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                                 const DeepSeekV4TokenExpertMap& map, const Weights& weights, const Geometry& geometry,
                                 RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                                 const CancellationCheck& checkCancellation);
DecodeResult decodeWithWeights(const tensor::array& residual, std::int64_t tokenId, const DeepSeekV4TokenExpertMap& map,
                               const Weights& weights, const Geometry& geometry, RoutedExpertTiles& experts,
                               std::int64_t position, const State& state, const CancellationCheck& checkCancellation);

}  // namespace corvane::DeepSeekV4HashWindowBlock
