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

// The feed-forward's fields (the layer, the hidden and hyper-connection fields, the experts), and
// the query rank and grouped output; unchecked (each kind checks its geometry whole, where the
// feed-forward's own `isValid` covers only its part).
struct LayerGeometryFields : DeepSeekV4MoEFFN::Geometry {
    std::int64_t queryRank = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputRank = 0;

    // The configuration's values for `layer`, as they are.
    static LayerGeometryFields of(const DeepSeekV4Config& c, std::int64_t layer) {
        return {{layer, c.hiddenSize, c.hyperConnectionMultiplicity, c.hyperConnectionSinkhornIterations,
                 c.hyperConnectionEpsilon, c.rmsNormEpsilon, c.routedExpertCount, c.expertsPerToken,
                 c.expertIntermediateSize, c.normalizedTopK, c.routingScale, c.swiGLULimit},
                c.queryLowRank,
                c.outputGroups,
                c.outputLowRank};
    }
    // The feed-forward's part alone.
    DeepSeekV4MoEFFN::Geometry feedForward() const { return *this; }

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
