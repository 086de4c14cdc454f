// The ratio-4 layer's attention part, shared by its in-memory and layer-unit forms: the attention
// inputs (pre-mix, norms and the eight projections) and the prefill and decode of its compressed
// attention, as the compressed step takes them. `Tensors` is the in-memory Weights or the plain
// tensors bound from a layer unit; both name the sixteen held tensors alike.
#pragma once

#include <utility>

#include "deepseek-v4/layers/CompressedBlockStep.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock::steps {

struct AttentionInputs {
    v4layers::PreMix premix;
    DeepSeekV4CompressedAttention::ProjectedInputs projected;
    DeepSeekV4CompressedAttention::Parameters parameters;
};

struct Attention {
    using AttentionState = DeepSeekV4CompressedAttention::State;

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
        auto& x = in.projected;
        x.queries = p.queryB(qn);
        x.windowKeyValues = p.windowKeyValue(xn);
        x.compressorValues = p.compressorValue(xn);
        x.compressorScores = p.compressorGate(xn);
        x.indexQueries = p.indexQuery(qn);
        x.indexHeadWeights = p.indexHeadWeight(xn);
        x.indexCompressorValues = p.indexCompressorValue(xn);
        x.indexCompressorScores = p.indexCompressorGate(xn);
        in.parameters = {w.keyValueNorm,
                         w.sinks,
                         w.compressorPositionalBias,
                         w.compressorNorm,
                         w.indexCompressorPositionalBias,
                         w.indexCompressorNorm};
        return in;
    }
};

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock::steps
