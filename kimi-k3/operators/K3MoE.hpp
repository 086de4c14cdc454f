// The latent mixture of experts of the K3 MoE layers: the router chooses k experts per token, the
// token is projected down to the experts' latent width L, the routed-expert backend computes the
// chosen experts' projections there, their weighted sum is (optionally) normalised and projected
// back up, and the shared expert is added on the full hidden row.
#pragma once

#include <cstdint>

#include "experts/step/ExpertTiles.hpp"
#include "experts/step/RoutedExpertStep.hpp"
#include "kimi-k3/model/K3LayerWeights.hpp"
#include "kimi-k3/operators/K3Router.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::K3MoE {

struct Trace {
    K3Router::Selection selection;
    tensor::array routedDownLatent;    // [T, L]
    tensor::array expertOutputs;       // [T, k, L]
    tensor::array expertGate;          // the w1 outputs, T·k·I values
    tensor::array expertUp;            // the w3 outputs, T·k·I values
    tensor::array expertActivation;    // T·k·I values
    tensor::array routedWeightedSum;   // [T, L]
    tensor::array routedNorm;          // [T, L], the weighted sum itself when the norm is off
    tensor::array routedUp;            // [T, h]
    tensor::array sharedExpertOutput;  // [T, h]
    tensor::array output;              // [T, h]
};

struct Result {
    tensor::array output;  // [T, h]
    Trace trace;
};

// x [T, h] is the post-attention-normalised block. The routed half is computed by `step` (one of
// the call's own when null) from the tiles in place: grouped products of w1 and w3 on the latent
// rows, the gate, w2, and the weighted sum in a fixed order. The trace's expert intermediates
// (gate, up, activation and outputs) are kept only with `keepExpertIntermediates` (else they are
// empty). Throws what the tiles and the step throw.
Result forward(const tensor::array& x, const Weights& weights, RoutedExpertTiles& tiles, std::int64_t layer,
               const TinyK3Config& config, RoutedExpertStep* step = nullptr, bool keepExpertIntermediates = true);

}  // namespace corvane::K3MoE
