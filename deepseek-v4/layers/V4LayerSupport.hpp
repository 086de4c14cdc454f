// Arithmetic shared by the DeepSeek V4 layer kinds: the hyper-connection pre-mix of the attention
// half, its normed input and the merge after it, and a normed row.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/LayerCompute.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v4layers {

using deepseekV4::hasShape;

// residual [T, m, H] → the branch input [T, H] and the split (DeepSeekV4HyperConnections::prepare).
using PreMix = DeepSeekV4HyperConnections::PreparedBranch;

// The attention half's pre-mix and its normed branch input (rmsNorm with `norm`). With the
// compute's step, for one token and no finiteness sweeps, one recorded stage of it (the same
// values).
struct NormedPreMix {
    PreMix premix;
    tensor::array normed = tensor::array(0.0f);
};
NormedPreMix normedPreMix(const tensor::array& residual, const tensor::array& function, const tensor::array& scale,
                          const tensor::array& base, const tensor::array& norm, std::int64_t multiplicity,
                          std::int64_t iterations, float epsilon, float normEpsilon,
                          DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
                          const DeepSeekV4LayerCompute& compute);

// normedPreMix of a layer's attention half: its weights' hyper-connection tensors and attention
// norm, its geometry's multiplicity, iterations and epsilons.
template <typename Weights, typename Geometry>
NormedPreMix attentionPreMix(const tensor::array& residual, const Weights& w, const Geometry& g,
                             DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
                             const DeepSeekV4LayerCompute& compute) {
    return normedPreMix(residual, w.attentionHyperFunction, w.attentionHyperScale, w.attentionHyperBase,
                        w.attentionNorm, g.hyperConnectionMultiplicity, g.hyperConnectionSinkhornIterations,
                        g.hyperConnectionEpsilon, g.rmsNormEpsilon, accounting, validateFiniteness, compute);
}

// The attention output merged into the stream (DeepSeekV4HyperConnections::merge); with a step for
// one token, a recorded stage of it.
tensor::array mergedAttention(const tensor::array& branch, const tensor::array& residual,
                              const DeepSeekV4HyperConnections::Split& split, OneTokenStep* step);

// rmsNorm(x, norm): with a step for one row (and no finiteness sweeps), a recorded stage of it.
tensor::array normedRow(const tensor::array& x, const tensor::array& norm, float epsilon, bool validateFiniteness,
                        OneTokenStep* step);

}  // namespace corvane::v4layers
