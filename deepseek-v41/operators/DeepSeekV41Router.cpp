/*
 * Turns hidden states into expert choices and routing weights, token by token. `select` chains the
 * two halves: `validateInputs` forms the gate logits, and `route` scores them, adds the correction
 * bias into a separate ranking array, copies both arrays to the host and ranks there. The bias
 * decides which experts are chosen but does not enter the weights, which are looked up by chosen
 * id in the unbiased scores. Bad shapes, scales or non-finite scores throw before any ranking is
 * done.
 */
#include "deepseek-v41/operators/DeepSeekV41Router.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/RoutingBoundary.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41Router {

namespace {

using tensor::array;

[[noreturn]] void refuseRouter(std::string message) {
    throw DeepSeekV41Error(DeepSeekV41Error::Experts{"router: " + std::move(message)});
}

// Non-finite when every exponent bit is set (infinity or NaN).
bool exponentAllOnes(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7F800000u) == 0x7F800000u; }

}  // namespace

array validateInputs(const array& hidden, const array& gateWeight, float temperature) {
    using namespace tensor;
    if (hidden.ndim() != 2 || hidden.shape(0) < 1 || hidden.shape(1) < 1)
        refuseRouter("hidden states must be [tokens, dim], got " + deepseekV4::shapeText(hidden.shape()));
    const std::int64_t dim = hidden.shape(1);
    if (gateWeight.ndim() != 2 || gateWeight.shape(1) != dim || gateWeight.shape(0) <= 1)
        refuseRouter("gate weight must be [experts, " + std::to_string(dim) + "], got " +
                     deepseekV4::shapeText(gateWeight.shape()));
    if (!deepseekV4::isFinitePositive(temperature)) refuseRouter("gate temperature must be finite and positive");
    // Both operands are widened to float32 before the product, so the logits' precision does not
    // depend on the stored type. The transpose turns [E, D] into [D, E], giving one column per
    // expert.
    array logits = matmul(astype(hidden, float32), transpose(astype(gateWeight, float32), {1, 0}));
    if (temperature != 1.0f) logits = divide(logits, array(temperature, float32));
    return logits;
}

array sqrtSoftplusScores(const array& logits) {
    using namespace tensor;
    const array x = astype(logits, float32);
    const array threshold(softplusLinearThreshold, float32);
    // Above 20 the input itself stands in for its softplus. `where` takes both branches as
    // computed arrays, so the minimum keeps exp from overflowing in the one not picked. Logit 100
    // scores sqrt(100) = 10; logit 0 scores sqrt(ln 2), about 0.83.
    const array softplus = where(greater(x, threshold), x, log1p(exp(minimum(x, threshold))));
    return sqrt(softplus);
}

Selection route(const array& logits, const array& correctionBias, std::int64_t expertCount,
                std::int64_t expertsPerToken, bool normalize, DeepSeekV4PhaseAccounting* accounting, float routeScale) {
    using namespace tensor;
    const std::int64_t E = expertCount;
    const std::int64_t k = expertsPerToken;
    if (logits.ndim() != 2 || logits.shape(1) != E || logits.shape(0) < 1)
        refuseRouter("logits must be [tokens, " + std::to_string(E) + "], got " +
                     deepseekV4::shapeText(logits.shape()));
    // k stays strictly below E so that at least one expert is left unchosen; the boundary measures
    // compare the last chosen expert with the first unchosen one.
    if (E < 2 || k < 1 || k >= E)
        refuseRouter("experts per token must be in 1..<" + std::to_string(E) + ", got " + std::to_string(k));
    if (correctionBias.ndim() != 1 || correctionBias.shape(0) != E)
        refuseRouter("correction bias must be [" + std::to_string(E) + "], got " +
                     deepseekV4::shapeText(correctionBias.shape()));
    if (!deepseekV4::isFinitePositive(routeScale)) refuseRouter("route scale must be finite and positive");
    const std::int64_t T = logits.shape(0);
    if (!checkedMultiply<std::int64_t>(T, k)) refuseRouter("token-by-slot work count overflows Int");

    const array scores = sqrtSoftplusScores(logits);
    const array ranked = add(scores, astype(correctionBias, float32));
    deepseekV4::timedEval(accounting, DeepSeekV4EvalSite::routingSelect, {scores, ranked});
    const std::vector<float> hostScores = deepseekV4::hostFloats(scores);
    const std::vector<float> hostRanked = deepseekV4::hostFloats(ranked);
    // Scores are swept before the biased values, so a bad logit is reported as a score failure and
    // not blamed on the bias. Both sweeps must precede the ranking, since a NaN has no place in
    // its order.
    for (const float v : hostScores)
        if (exponentAllOnes(v)) refuseRouter("sqrt-softplus produced a non-finite score");
    for (const float v : hostRanked)
        if (exponentAllOnes(v)) refuseRouter("the biased selection score is non-finite");

    Selection selection;
    selection.scores = scores;
    selection.ranked = ranked;
    // All values are finite, so the order is total.
    RankedChoices choices = rankedChoices(hostRanked, T, E, k);
    selection.ids = std::move(choices.ids);
    selection.relativeMargins = std::move(choices.relativeMargins);
    selection.boundaryGapULPs = std::move(choices.boundaryGapULPs);
    const auto tokens = static_cast<std::size_t>(T);
    const auto width = static_cast<std::size_t>(k);
    selection.weightValues.reserve(tokens);
    selection.gathered.reserve(tokens);
    std::vector<float> flatWeights;
    flatWeights.reserve(tokens * width);
    for (std::int64_t t = 0; t < T; ++t) {
        // Host scores are row-major [T, E], so expert `id` of token t sits at t * E + id: with E =
        // 4, token 2 and expert 3 read element 11.
        const std::int64_t base = t * E;
        std::vector<float> gathered;
        gathered.reserve(width);
        float denominator = 0.0f;
        for (const std::int64_t id : selection.ids[static_cast<std::size_t>(t)]) {
            const float score = hostScores[static_cast<std::size_t>(base + id)];
            gathered.push_back(score);
            // Summed in rank order; float32 addition depends on order, so reordering the ids could
            // change the bits of the weights.
            denominator += score;
        }
        selection.denominators.push_back(denominator);
        std::vector<float> values = gathered;
        // With k = 1 normalisation is skipped even when asked for, so the weight stays score times
        // route scale instead of becoming 1. With k = 2, scores 0.6 and 0.2 and route scale 2, the
        // sum 0.8 gives 0.75 and 0.25, then 1.5 and 0.5.
        if (normalize && k >= 2) {
            // The epsilon vanishes in sums of ordinary size. It matters when the chosen scores
            // have all underflowed to 0: the weights then come out as 0 instead of 0 / 0. The
            // recorded denominator is the sum without it.
            const float s = denominator + normalizationEpsilon;
            if (!std::isfinite(s) || !(s > 0))
                refuseRouter("selected scores for token " + std::to_string(t) + " cannot be normalized");
            for (float& v : values) v = v / s;
        }
        for (float& v : values) v = routeScale * v;
        flatWeights.insert(flatWeights.end(), values.begin(), values.end());
        selection.gathered.push_back(std::move(gathered));
        selection.weightValues.push_back(std::move(values));
    }
    selection.weights =
        array(flatWeights.data(), {static_cast<std::int32_t>(T), static_cast<std::int32_t>(k)}, float32);
    return selection;
}

Selection select(const array& hidden, const array& gateWeight, const array& correctionBias, std::int64_t expertCount,
                 std::int64_t expertsPerToken, bool normalize, DeepSeekV4PhaseAccounting* accounting, float routeScale,
                 float temperature) {
    // The gate's row count is not compared with `expertCount` here; a mismatch is caught by
    // `route`, whose logits must be `expertCount` wide.
    const array logits = validateInputs(hidden, gateWeight, temperature);
    return route(logits, correctionBias, expertCount, expertsPerToken, normalize, accounting, routeScale);
}

}  // namespace corvane::DeepSeekV41Router
