// The ratio-4 layer's attention part, shared by its in-memory and layer-unit forms, as the
// compressed step takes it: the eight projected inputs of its compressed attention and the
// attention's parameters. `Tensors` is the in-memory Weights or the plain tensors bound from a
// layer unit; both name the sixteen held tensors alike.
#pragma once

#include <utility>

#include "deepseek-v4/layers/CompressedBlockStep.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock::steps {

struct Attention {
    using AttentionState = DeepSeekV4CompressedAttention::State;

    // xn the normed input, qn the normed query row.
    static DeepSeekV4CompressedAttention::ProjectedInputs projected(const tensor::array& xn, const tensor::array& qn,
                                                                    const Projections& p) {
        return {p.queryB(qn),     p.windowKeyValue(xn),  p.compressorValue(xn),      p.compressorGate(xn),
                p.indexQuery(qn), p.indexHeadWeight(xn), p.indexCompressorValue(xn), p.indexCompressorGate(xn)};
    }
    template <typename Tensors>
    static DeepSeekV4CompressedAttention::Parameters parameters(const Tensors& w) {
        return {w.keyValueNorm,
                w.sinks,
                w.compressorPositionalBias,
                w.compressorNorm,
                w.indexCompressorPositionalBias,
                w.indexCompressorNorm};
    }
};

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock::steps
