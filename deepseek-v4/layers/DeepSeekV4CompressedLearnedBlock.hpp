// The ratio-128 DeepSeek V4 layer: causal compressed attention (a window plus one compressed row
// per 128 positions, with sinks), then the mixture-of-experts feed-forward with learned routing.
// Its geometry (checked when built), in-memory weights, decode state, checks and the in-memory
// prefill and decode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "deepseek-v4/layers/ArtifactExecutionIdentity.hpp"
#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4CausalCompressedAttention.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

struct Widths {
    std::int64_t queryWidth = 0;
    std::int64_t headDimension = 0;
    std::int64_t groupInputWidth = 0;
    std::int64_t groupedRank = 0;
    std::int64_t flatResidualWidth = 0;
    std::int64_t mixWidth = 0;
};

struct Geometry {
    std::int64_t layer = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t hyperConnectionMultiplicity = 0;
    std::int64_t hyperConnectionSinkhornIterations = 0;
    float hyperConnectionEpsilon = 0;
    float rmsNormEpsilon = 0;
    std::int64_t queryRank = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputRank = 0;
    DeepSeekV4CausalCompressedAttention::Geometry attention;
    std::int64_t expertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t sharedIntermediateSize = 0;
    bool normalizeRoutingWeights = false;
    float routingScale = 0;
    float swiGLULimit = 0;

    // One layer of the model; throws DeepSeekV4Error.
    static Geometry make(const DeepSeekV4Config& configuration, std::int64_t layer);
    // The field rules alone on a ready record.
    static Geometry fromFields(const Geometry& fields);
    Widths weightElementCounts() const;
    DeepSeekV4MoEFFN::Geometry feedForward() const;

    friend bool operator==(const Geometry&, const Geometry&) = default;
};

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

struct State {
    DeepSeekV4CausalCompressedAttention::State attention;
    Geometry geometry;
    std::optional<ArtifactExecutionIdentity> artifactIdentity;
};

struct PrefillResult {
    tensor::array residual = tensor::array(0.0f);
    DeepSeekV4Router::Selection routing;
    DeepSeekV4IndexLists attentionIndices;
    std::optional<State> state;
};

struct DecodeResult {
    tensor::array residual = tensor::array(0.0f);
    DeepSeekV4Router::Selection routing;
    State state;
};

using CancellationCheck = std::function<void()>;

void checkResidual(const tensor::array& residual, const Geometry& geometry);
void checkWeights(const tensor::array& residual, const Weights& weights, const Geometry& geometry,
                  const Widths& widths);
void checkDecodeState(const tensor::array& residual, std::int64_t position, const State& state,
                      const Geometry& geometry, const std::optional<ArtifactExecutionIdentity>& identity);

// Any expert tiles, no accounting, finiteness always validated; a decode accepts only a state made over
// in-memory weights, and a refused or cancelled one leaves the caller's state usable.
PrefillResult prefillWithWeights(const tensor::array& residual, const Weights& weights, const Geometry& geometry,
                                 RoutedExpertTiles& experts, std::optional<std::int64_t> positionLimit,
                                 const CancellationCheck& checkCancellation);
DecodeResult decodeWithWeights(const tensor::array& residual, const Weights& weights, const Geometry& geometry,
                               RoutedExpertTiles& experts, std::int64_t position, const State& state,
                               const CancellationCheck& checkCancellation);

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
