// The records every V4 layer kind's step has alike: the plain tensors all kinds hold (a kind adds
// its own), and what a prefill and a decode give back over the kind's decode state.
#pragma once

#include <optional>

#include "deepseek-v4/operators/DeepSeekV4AttentionIndices.hpp"
#include "deepseek-v4/operators/DeepSeekV4Router.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v4layers {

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
