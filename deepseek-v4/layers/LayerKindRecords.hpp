// The records every V4 layer kind has alike: the geometry fields all kinds name (a kind adds its
// attention's), the plain tensors all kinds hold (a kind adds its own), and what a prefill and a
// decode give back over the kind's decode state.
#pragma once

#include <cstdint>
#include <optional>

#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"
#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v4layers {

// The layer, the hidden and hyper-connection fields, the query rank and grouped output, and the
// mixture-of-experts feed-forward's fields; unchecked (each kind checks its geometry whole).
struct LayerGeometryFields {
    std::int64_t layer = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t hyperConnectionMultiplicity = 0;
    std::int64_t hyperConnectionSinkhornIterations = 0;
    float hyperConnectionEpsilon = 0;
    float rmsNormEpsilon = 0;
    std::int64_t queryRank = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputRank = 0;
    std::int64_t expertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t sharedIntermediateSize = 0;
    bool normalizeRoutingWeights = false;
    float routingScale = 0;
    float swiGLULimit = 0;

    // The configuration's values for `layer`, as they are.
    static LayerGeometryFields of(const DeepSeekV4Config& c, std::int64_t layer) {
        return {layer,
                c.hiddenSize,
                c.hyperConnectionMultiplicity,
                c.hyperConnectionSinkhornIterations,
                c.hyperConnectionEpsilon,
                c.rmsNormEpsilon,
                c.queryLowRank,
                c.outputGroups,
                c.outputLowRank,
                c.routedExpertCount,
                c.expertsPerToken,
                c.expertIntermediateSize,
                c.normalizedTopK,
                c.routingScale,
                c.swiGLULimit};
    }
    // The feed-forward's geometry, field by field.
    DeepSeekV4MoEFFN::Geometry feedForward() const {
        return {layer,
                hiddenSize,
                hyperConnectionMultiplicity,
                hyperConnectionSinkhornIterations,
                hyperConnectionEpsilon,
                rmsNormEpsilon,
                expertCount,
                expertsPerToken,
                sharedIntermediateSize,
                normalizeRoutingWeights,
                routingScale,
                swiGLULimit};
    }

    friend bool operator==(const LayerGeometryFields&, const LayerGeometryFields&) = default;
};

// The attention half's norms, sinks and hyper-connection; the feed-forward's norm, router and
// hyper-connection.
struct LayerPlainTensors {
    tensor::array attentionNorm = tensor::array(0.0f);
    tensor::array queryNorm = tensor::array(0.0f);
    tensor::array keyValueNorm = tensor::array(0.0f);
    tensor::array sinks = tensor::array(0.0f);
    tensor::array attentionHyperFunction = tensor::array(0.0f);
    tensor::array attentionHyperScale = tensor::array(0.0f);
    tensor::array attentionHyperBase = tensor::array(0.0f);
    tensor::array ffnNorm = tensor::array(0.0f);
    tensor::array router = tensor::array(0.0f);
    tensor::array ffnHyperFunction = tensor::array(0.0f);
    tensor::array ffnHyperScale = tensor::array(0.0f);
    tensor::array ffnHyperBase = tensor::array(0.0f);
};

// The state only when the prefill was given a position limit.
template <typename State>
struct LayerPrefillResult {
    tensor::array residual = tensor::array(0.0f);
    DeepSeekV4Router::Selection routing;
    DeepSeekV4IndexLists attentionIndices;
    std::optional<State> state;
};

template <typename State>
struct LayerDecodeResult {
    tensor::array residual = tensor::array(0.0f);
    DeepSeekV4Router::Selection routing;
    State state;
};

}  // namespace corvane::v4layers
