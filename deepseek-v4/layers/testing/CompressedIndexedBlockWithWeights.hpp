// The ratio-4 V4 layer over in-memory weights, for tests: the weight set, its checks, the
// projections over it and the prefill and decode with any expert tiles.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

// The layer's weights in memory; projection matrices are plain floating arrays.
struct Weights {
    tensor::array attentionNorm = tensor::array(0.0f);
    tensor::array queryA = tensor::array(0.0f);
    tensor::array queryNorm = tensor::array(0.0f);
    tensor::array queryB = tensor::array(0.0f);
    tensor::array windowKeyValue = tensor::array(0.0f);
    tensor::array keyValueNorm = tensor::array(0.0f);
    tensor::array sinks = tensor::array(0.0f);
    tensor::array compressorValue = tensor::array(0.0f);
    tensor::array compressorGate = tensor::array(0.0f);
    tensor::array compressorPositionalBias = tensor::array(0.0f);
    tensor::array compressorNorm = tensor::array(0.0f);
    tensor::array indexQuery = tensor::array(0.0f);
    tensor::array indexHeadWeight = tensor::array(0.0f);
    tensor::array indexCompressorValue = tensor::array(0.0f);
    tensor::array indexCompressorGate = tensor::array(0.0f);
    tensor::array indexCompressorPositionalBias = tensor::array(0.0f);
    tensor::array indexCompressorNorm = tensor::array(0.0f);
    tensor::array outputGroup = tensor::array(0.0f);
    tensor::array output = tensor::array(0.0f);
    tensor::array attentionHyperFunction = tensor::array(0.0f);
    tensor::array attentionHyperScale = tensor::array(0.0f);
    tensor::array attentionHyperBase = tensor::array(0.0f);
    tensor::array ffnNorm = tensor::array(0.0f);
    tensor::array router = tensor::array(0.0f);
    std::optional<tensor::array> correctionBias;  // learned routing only
    tensor::array sharedGate = tensor::array(0.0f);
    tensor::array sharedDown = tensor::array(0.0f);
    tensor::array sharedUp = tensor::array(0.0f);
    tensor::array ffnHyperFunction = tensor::array(0.0f);
    tensor::array ffnHyperScale = tensor::array(0.0f);
    tensor::array ffnHyperBase = tensor::array(0.0f);
};

// Every tensor's shape and dtype against the geometry; throws DeepSeekV4Error.
void checkWeights(const Weights& weights, const Geometry& geometry, const Widths& widths, bool learned);

// The projections over in-memory weights: activations rounded through FP8 before the query,
// window and shared-expert products and around the grouped output; compressor products in float32,
// index head weights in bfloat16. The arrays are shared, not copied.
Projections projectionsWithWeights(const Weights& weights, const Geometry& geometry, const Widths& widths);

// The in-memory entry points: any expert tiles, no accounting, finiteness always validated; a decode
// accepts only a state made over in-memory weights. A refused or cancelled call leaves the caller's
// state usable.
PrefillResult prefillTokenHashWithWeights(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                                          const DeepSeekV4TokenExpertMap& map, const Weights& weights,
                                          const Geometry& geometry, RoutedExpertTiles& experts,
                                          std::optional<std::int64_t> positionLimit,
                                          const CancellationCheck& checkCancellation);
PrefillResult prefillLearnedWithWeights(const tensor::array& residual, const Weights& weights, const Geometry& geometry,
                                        RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                                        const CancellationCheck& checkCancellation);
DecodeResult decodeTokenHashWithWeights(const tensor::array& residual, std::int64_t tokenId,
                                        const DeepSeekV4TokenExpertMap& map, const Weights& weights,
                                        const Geometry& geometry, RoutedExpertTiles& experts, std::int64_t position,
                                        const State& state, const CancellationCheck& checkCancellation);
DecodeResult decodeLearnedWithWeights(const tensor::array& residual, const Weights& weights, const Geometry& geometry,
                                      RoutedExpertTiles& experts, std::int64_t position, const State& state,
                                      const CancellationCheck& checkCancellation);

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
