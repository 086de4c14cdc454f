// The V4.1 router: sqrt-softplus gate scores, a per-expert correction bias added for the choice
// only, and a host-side ranking of every token's experts by an exact order (higher biased score
// first, ties to the lower id). Weights come from the unbiased scores of the chosen experts,
// optionally normalised over them, times the route scale; two boundary measures (RoutingBoundary)
// say how close the last chosen and the first unchosen expert were.
#pragma once

#include <cstdint>
#include <vector>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41Router {

inline constexpr float softplusLinearThreshold = 20.0f;
inline constexpr float normalizationEpsilon = 1e-20f;
inline constexpr float defaultTemperature = 1.0f;

struct Selection {
    std::vector<std::vector<std::int64_t>> ids;   // per token, k ids in rank order
    tensor::array weights = tensor::array(0.0f);  // [T, k] float32
    std::vector<std::vector<float>> weightValues;
    std::vector<std::vector<float>> gathered;    // unbiased scores of the chosen experts
    std::vector<float> denominators;             // float32 sums of `gathered`, in rank order
    tensor::array scores = tensor::array(0.0f);  // [T, E] float32, unbiased
    tensor::array ranked = tensor::array(0.0f);  // [T, E] float32, scores + bias
    std::vector<double> relativeMargins;
    std::vector<std::int64_t> boundaryGapULPs;
};

// The checks of hidden [T, D], gate weight [E, D] and the temperature, then the float32 logits
// [T, E] (divided by the temperature unless it is exactly 1). Refusals: DeepSeekV41Error (experts).
tensor::array validateInputs(const tensor::array& hidden, const tensor::array& gateWeight, float temperature);

// sqrt(softplus(x)) in float32, softplus linear above 20.
tensor::array sqrtSoftplusScores(const tensor::array& logits);

Selection route(const tensor::array& logits, const tensor::array& correctionBias, std::int64_t expertCount,
                std::int64_t expertsPerToken, bool normalize, DeepSeekV4PhaseAccounting* accounting, float routeScale);

Selection select(const tensor::array& hidden, const tensor::array& gateWeight, const tensor::array& correctionBias,
                 std::int64_t expertCount, std::int64_t expertsPerToken, bool normalize,
                 DeepSeekV4PhaseAccounting* accounting, float routeScale, float temperature);

}  // namespace corvane::DeepSeekV41Router
