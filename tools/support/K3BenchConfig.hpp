// The K3 configuration of the benchmark programs' generated artifacts: `layers` layers of hidden size
// `hidden` (a multiple of 128), KDA attention with MLA on every fourth layer, dense MLPs of
// `mlpWidth`, and a small routed-expert geometry that programs widen when they write routed layers.
#pragma once

#include <cstdint>

#include "model-config/k3/TinyK3Config.hpp"

namespace corvane::tools {

// Every layer dense (firstKDenseReplace = layers).
inline TinyK3Config k3BenchConfig(std::int64_t layers, std::int64_t hidden, std::int64_t mlpWidth) {
    TinyK3Config c;
    c.hiddenSize = hidden;
    c.numHiddenLayers = layers;
    c.vocabSize = 8192;
    c.rmsNormEps = 1e-5f;
    c.intermediateSize = mlpWidth;
    c.firstKDenseReplace = layers;
    c.situBeta = 2.0f;
    c.situLinearBeta = 3.0f;
    c.attnResBlockSize = 4;
    for (std::int64_t layer = 1; layer <= layers; ++layer) {
        (layer % 4 == 0 ? c.fullAttentionLayers : c.kdaLayers).insert(layer);
    }
    c.kdaNumHeads = hidden / 128;
    c.kdaHeadDim = 128;
    c.kdaShortConvKernelSize = 4;
    c.kdaUseFullRankGate = true;
    c.qLoraRank = 512;
    c.kvLoraRank = 256;
    c.numAttentionHeads = hidden / 128;
    c.qkNopeHeadDim = 64;
    c.qkRopeHeadDim = 32;
    c.vHeadDim = 64;
    c.mlaUseNope = true;
    c.mlaUseOutputGate = true;
    c.numExperts = 16;
    c.numExpertsPerToken = 2;
    c.numSharedExperts = 1;
    c.routedExpertHiddenSize = 64;
    c.moeIntermediateSize = 64;
    c.moeRenormalize = true;
    c.routedScalingFactor = 2.5f;
    c.latentMoEUseNorm = true;
    return c;
}

}  // namespace corvane::tools
