// The ratio-128 layer's attention part, shared by its in-memory and layer-unit forms: its nine
// projection operations, the attention inputs and the prefill and decode of its causal compressed
// attention, as the compressed step takes them. `Tensors` is the in-memory Weights or the plain
// tensors bound from a layer unit.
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

struct AttentionInputs {
    v4layers::PreMix premix;
    DeepSeekV4CausalCompressedAttention::ProjectedInputs projected;
    DeepSeekV4CausalCompressedAttention::Parameters parameters;
};

struct Attention {
    using AttentionState = DeepSeekV4CausalCompressedAttention::State;

    template <typename Tensors>
    static AttentionInputs inputs(const tensor::array& residual, const Tensors& w, const Geometry& g,
                                  const Projections& p, const CancellationCheck& check,
                                  DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
                                  const DeepSeekV4LayerCompute& compute) {
        AttentionInputs in;
        v4layers::AttentionHead head =
            v4layers::attentionHead(residual, w, g, p, check, accounting, validateFiniteness, compute);
        in.premix = std::move(head.premix);
        const tensor::array& xn = head.normed;
        const tensor::array& qn = head.queryRow;
        in.projected = {p.queryB(qn), p.windowKeyValue(xn), p.compressorValue(xn), p.compressorGate(xn)};
        in.parameters = {w.keyValueNorm, w.sinks, w.compressorPositionalBias, w.compressorNorm};
        return in;
    }
};

}  // namespace steps

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
