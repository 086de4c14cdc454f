// The ratio-128 layer's attention part, shared by its in-memory and layer-unit forms, as the
// compressed step takes it: its nine projection operations, the four projected inputs of its
// causal compressed attention and the attention's parameters. `Tensors` is the in-memory Weights
// or the plain tensors bound from a layer unit.
#pragma once

#include <functional>
#include <utility>

#include "deepseek-v4/layers/CompressedBlockStep.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

// Each [rows, in] → [rows, out], or throws.
struct Projections {
    std::function<tensor::array(const tensor::array&)> queryA, queryB, windowKeyValue, compressorValue, compressorGate,
        attentionOutput, sharedGate, sharedDown, sharedUp;
};

namespace steps {

struct Attention {
    using AttentionState = DeepSeekV4CausalCompressedAttention::State;

    // xn the normed input, qn the normed query row.
    static DeepSeekV4CausalCompressedAttention::ProjectedInputs projected(const tensor::array& xn,
                                                                          const tensor::array& qn,
                                                                          const Projections& p) {
        return {p.queryB(qn), p.windowKeyValue(xn), p.compressorValue(xn), p.compressorGate(xn)};
    }
    template <typename Tensors>
    static DeepSeekV4CausalCompressedAttention::Parameters parameters(const Tensors& w) {
        return {w.keyValueNorm, w.sinks, w.compressorPositionalBias, w.compressorNorm};
    }
};

}  // namespace steps

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
