// Sigmoid routing of the K3 mixture-of-experts layers, without expert groups. The correction bias
// decides which experts are chosen, never their weights. The two score arrays are evaluated once
// and ranked on the host; the chosen ids are host lists the routed-expert backend takes directly.
#pragma once

#include <cstdint>
#include <vector>

#include "model-config/k3/TinyK3Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::K3Router {

struct Selection {
    std::vector<std::vector<std::int64_t>> ids;  // per row, k experts best first
    tensor::array weights;                       // [T, k] float32
    tensor::array logits;                        // [T, E] float32
    tensor::array scoresForChoice;               // [T, E] float32: sigmoid scores plus the bias
    std::vector<double> relativeMargins;         // per row: last chosen against first unchosen
};

// logits = x·gateWeightᵀ in float32, then select with the configuration's E, k, renormalisation and
// scaling factor.
Selection route(const tensor::array& x, const tensor::array& gateWeight, const tensor::array& correctionBias,
                const TinyK3Config& config);

// Per row the experts ranked by sigmoid score plus bias, descending, a NaN score after every number
// and equal scores toward the larger index; the first k are chosen and weighted by their unbiased
// scores (divided by their sum plus 1e-20 when k > 1 and renormalise is set), times the factor. The
// margin is (a - b) / max(|a|, |b|) for the k-th and (k+1)-th choice scores, 0 when that maximum is
// not above 0. Needs 1 <= k < E (the configuration check sees to it).
Selection select(const tensor::array& logits, const tensor::array& correctionBias, std::int64_t experts, std::int64_t k,
                 bool renormalize, float scalingFactor);
// The same from scores already formed: scores = sigmoid(logits), scoresForChoice = scores + bias.
Selection selectScored(const tensor::array& logits, const tensor::array& scores, const tensor::array& scoresForChoice,
                       std::int64_t experts, std::int64_t k, bool renormalize, float scalingFactor);

}  // namespace corvane::K3Router
