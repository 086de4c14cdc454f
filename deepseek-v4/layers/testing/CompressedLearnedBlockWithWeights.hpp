// The ratio-128 V4 layer over in-memory weights, for tests: the weight set, its checks and the
// prefill and decode with any expert tiles.
#pragma once

#include <cstdint>
#include <optional>

#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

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
    tensor::array outputGroup = tensor::array(0.0f);
    tensor::array output = tensor::array(0.0f);
    tensor::array attentionHyperFunction = tensor::array(0.0f);
    tensor::array attentionHyperScale = tensor::array(0.0f);
    tensor::array attentionHyperBase = tensor::array(0.0f);
    tensor::array ffnNorm = tensor::array(0.0f);
    tensor::array router = tensor::array(0.0f);
    tensor::array correctionBias = tensor::array(0.0f);
    tensor::array sharedGate = tensor::array(0.0f);
    tensor::array sharedDown = tensor::array(0.0f);
    tensor::array sharedUp = tensor::array(0.0f);
    tensor::array ffnHyperFunction = tensor::array(0.0f);
    tensor::array ffnHyperScale = tensor::array(0.0f);
    tensor::array ffnHyperBase = tensor::array(0.0f);
};

// Every tensor's shape and dtype against the geometry, and the residual; throws DeepSeekV4Error.
void checkWeights(const tensor::array& residual, const Weights& weights, const Geometry& geometry,
                  const Widths& widths);

// Any expert tiles, no accounting, finiteness always validated; a decode accepts only a state made over
// in-memory weights, and a refused or cancelled one leaves the caller's state usable.
PrefillResult prefillWithWeights(const tensor::array& residual, const Weights& weights, const Geometry& geometry,
                                 RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                                 const CancellationCheck& checkCancellation);
DecodeResult decodeWithWeights(const tensor::array& residual, const Weights& weights, const Geometry& geometry,
                               RoutedExpertTiles& experts, std::int64_t position, const State& state,
                               const CancellationCheck& checkCancellation);

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
