/*
 * Checks a route and its tensors, then carries one block of tokens through routing, the two expert
 * paths and the merge. The head stage returns four arrays read by index: entries 0 and 1, the
 * normalised input and the logits, feed the routing and both expert paths, while 2 and 3 pass
 * straight to the merge. Each stage is a lambda over a vector of arrays, so the same body runs
 * directly or recorded on the one-token step. The cancellation check runs between stages and once
 * more after the result is queued.
 */
#include "deepseek-v4/layers/DeepSeekV4MoEFFN.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-arithmetic/ClippedSwiGLU.hpp"
#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "experts/routing/DeepSeekV4RoutingTrace.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4MoEFFN {

namespace {

using tensor::array;
using Phase = DeepSeekV4PhaseAccounting::Phase;

[[noreturn]] void refuse(const char* message) { throw DeepSeekV4Error::configuration(message); }

using deepseekV4::hasShape;
using deepseekV4::isFinitePositive;

// A learned route needs one real floating bias per expert; a hash route needs one token id per
// residual row and a map built for the same expert counts. For example, 4 ids against 5 rows is
// refused. The finiteness sweep covers the learned bias only.
void checkRoute(const DeepSeekV4Router::Choice& route, const Geometry& g, std::int64_t tokens,
                DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness) {
    if (const auto* learned = std::get_if<DeepSeekV4Router::Learned>(&route)) {
        const array& bias = learned->correctionBias;
        constexpr const char* message = "learned route correction bias does not match the MoE geometry";
        if (!hasShape(bias, {g.expertCount}) || !deepseekV4::isRealFloating(bias.dtype())) refuse(message);
        if (!validateFiniteness) return;
        bool finite = false;
        {
            // The braces end the charge before the verdict is acted on, so the result is carried
            // out as a host bool.
            const deepseekV4::ExclusiveCharge charge(accounting, Phase::finitenessSweep);
            array allFinite = tensor::all(tensor::isfinite(bias));
            deepseekV4::timedEval(accounting, DeepSeekV4EvalSite::finitenessSweep, {allFinite});
            finite = allFinite.item<bool>();
        }
        if (!finite) refuse(message);
        return;
    }
    // With the learned case returned above, std::get would throw std::bad_variant_access on
    // anything but a token-hash route.
    const auto& hash = std::get<DeepSeekV4Router::TokenHash>(route);
    if (static_cast<std::int64_t>(hash.tokenIds.size()) != tokens || hash.map.expertCount() != g.expertCount ||
        hash.map.expertsPerToken() != g.expertsPerToken) {
        refuse("hash route token ids or token map do not match the MoE geometry");
    }
}

}  // namespace

bool Geometry::isValid() const {
    // Negative zero compares equal to 0 and so also counts as no limit; a negative limit is
    // refused. The strict bound on expertsPerToken means that 2 experts allow exactly 1 per token.
    const bool limitValid = swiGLULimit == 0 || isFinitePositive(swiGLULimit);
    return layer >= 0 && hiddenSize >= 1 && hyperConnectionMultiplicity >= 1 &&
           hyperConnectionSinkhornIterations >= 1 && isFinitePositive(hyperConnectionEpsilon) &&
           isFinitePositive(rmsNormEpsilon) && expertCount >= 2 && expertsPerToken >= 1 &&
           expertsPerToken < expertCount && sharedIntermediateSize >= 1 && isFinitePositive(routingScale) && limitValid;
}

Result apply(const array& residual, const DeepSeekV4Router::Choice& route, const array& ffnNorm, const array& router,
             const array& ffnHyperFunction, const array& ffnHyperScale, const array& ffnHyperBase,
             const Projection& sharedGate, const Projection& sharedDown, const Projection& sharedUp,
             const Geometry& geometry, RoutedExpertTiles& experts, const CancellationCheck& checkCancellation,
             DeepSeekV4PhaseAccounting* phaseAccounting, bool validateFiniteness,
             const DeepSeekV4LayerCompute& compute) {
    using namespace tensor;
    OneTokenStep* const step = compute.step;
    const Geometry& g = geometry;
    if (!g.isValid()) refuse("MoE FFN geometry is invalid");
    const std::int64_t n = g.hyperConnectionMultiplicity;
    // An empty block is refused here, so every later stage has at least one row.
    if (residual.ndim() != 3 || residual.shape(0) < 1 || residual.shape(1) != n || residual.shape(2) != g.hiddenSize ||
        !deepseekV4::isRealFloating(residual.dtype())) {
        refuse("MoE FFN residual does not match its geometry");
    }
    const std::int64_t tokens = residual.shape(0);
    checkRoute(route, g, tokens, phaseAccounting, validateFiniteness);

    constexpr const char* shapeMessage = "MoE FFN norm, router, or hyper-connection tensors have incompatible geometry";
    const auto mixWidth = checkedMultiply<std::int64_t>(n, n + 2);
    const auto streamWidth = checkedMultiply<std::int64_t>(n, g.hiddenSize);
    if (n > std::numeric_limits<std::int64_t>::max() - 2 || !mixWidth || !streamWidth) refuse(shapeMessage);
    // With n = 4 and a hidden size of 8, the mix width is 4 * 6 = 24 and the stream width 32, so
    // ffnHyperFunction must be [24, 32] and ffnHyperBase [24].
    if (!hasShape(ffnNorm, {g.hiddenSize}) || !hasShape(router, {g.expertCount, g.hiddenSize}) ||
        !hasShape(ffnHyperFunction, {*mixWidth, *streamWidth}) || !hasShape(ffnHyperScale, {3}) ||
        !hasShape(ffnHyperBase, {*mixWidth})) {
        refuse(shapeMessage);
    }
    for (const array* parameter : {&ffnNorm, &router, &ffnHyperFunction, &ffnHyperScale, &ffnHyperBase}) {
        if (!deepseekV4::isRealFloating(parameter->dtype())) refuse("MoE FFN parameters must be real floating point");
    }
    checkCancellation();

    // One token on the run's step: the pre-mix, the norm and the router's logits are one recorded
    // stage (without the finiteness sweeps, which evaluate on the host).
    const bool planned = step != nullptr && tokens == 1 && !validateFiniteness;
    // Copied into locals so that headOf captures plain values and takes its tensors only through
    // its input vector.
    const std::int64_t iterations = g.hyperConnectionSinkhornIterations;
    const float hyperEpsilon = g.hyperConnectionEpsilon;
    const float normEpsilon = g.rmsNormEpsilon;
    const auto headOf = [n, iterations, hyperEpsilon, normEpsilon, splits = compute.splits](
                            const std::vector<array>& in, DeepSeekV4PhaseAccounting* accounting,
                            bool validate) -> std::vector<array> {
        // Hyper-connection pre-mix: one branch input row per token.
        const v4layers::PreMix premix = DeepSeekV4HyperConnections::prepare(
            in[0], in[1], in[2], in[3], n, iterations, accounting, validate, hyperEpsilon, normEpsilon, splits);
        const array xn = QwenNorm::rmsNorm(premix.input, in[4], normEpsilon);
        // The router as stored (bfloat16): each weight widened exactly by the kernel.
        const array logits = matmul(astype(xn, float32), transpose(in[5]));
        return {xn, logits, premix.split.post, premix.split.combination};
    };
    // The order is a contract with headOf, which reads the inputs by position: 1 to 3 are the
    // hyper-connection tensors, 4 the norm and 5 the router.
    const std::vector<array> headInputs{residual, ffnHyperFunction, ffnHyperScale, ffnHyperBase, ffnNorm, router};
    // The recorded form passes no accounting, so the pre-mix books nothing on that path.
    const std::vector<array> head =
        planned ? step->stage(
                      "v4.ffn.head", [&headOf](const std::vector<array>& in) { return headOf(in, nullptr, false); },
                      headInputs)
                : headOf(headInputs, phaseAccounting, validateFiniteness);
    const array& xn = head[0];
    const array& logits = head[1];
    // Routing stays outside the recorded head because the chosen ids are needed next, by the trace
    // and by the routed experts.
    DeepSeekV4Router::Selection selection = DeepSeekV4Router::route(
        logits, route, g.expertCount, g.expertsPerToken, g.normalizeRoutingWeights, phaseAccounting, g.routingScale);
    if (DeepSeekV4RoutingTrace* trace = DeepSeekV4RoutingTrace::shared()) trace->record(g.layer, selection.ids);
    checkCancellation();

    // Narrower than planned: one token whose normalised input is not float32 still has a recorded
    // head, but its shared gate and merge run directly.
    const bool stepped = planned && xn.dtype() == float32;
    // The routed half from the tiles in place: one token on the run's step, a block on a step of
    // its own whose scratch goes when the layer's call returns.
    RoutedExpertStep blockStep;
    // Finiteness validation plays no part in this choice, so a validated one-token call still uses
    // the run's routed step although its dense stages are not recorded.
    RoutedExpertStep& routedStep = step != nullptr && tokens == 1 ? step->routed() : blockStep;
    const array routed = DeepSeekV4RoutedExperts::applyStep(xn, g.layer, selection.ids, selection.weights, experts,
                                                            routedStep, g.swiGLULimit);

    const array gate = sharedGate(xn);
    checkCancellation();
    const array up = sharedUp(xn);
    // Equal shapes are required first, so testing the gate alone against the token count and
    // shared width covers both projections.
    if (gate.shape() != up.shape() || gate.ndim() != 2 || gate.shape(0) != tokens ||
        gate.shape(1) != g.sharedIntermediateSize) {
        refuse("shared expert gate and up projections have incompatible geometry");
    }
    const float swiGLULimit = g.swiGLULimit;
    const tensor::TracedFunction gated = [swiGLULimit](const std::vector<array>& in) -> std::vector<array> {
        return {clippedSwiGLU(in[0], in[1], swiGLULimit)};
    };
    // The limit is captured rather than passed as an input array, so the stage name tells the two
    // forms apart: a limit of 0 takes the plain name, a limit of 10 the clipped one.
    const array hidden =
        stepped ? step->stage(swiGLULimit > 0 ? "v4.ffn.shared-gate.clipped" : "v4.ffn.shared-gate", gated, {gate, up})
                      .front()
                : gated({gate, up}).front();
    checkCancellation();
    const array shared = sharedDown(hidden);
    // An exact match is needed because the merge adds this to the routed output, and broadcasting
    // could hide a wrong shape such as [1, H] against [T, H].
    if (shared.shape() != xn.shape()) refuse("shared expert down projection has incompatible geometry");
    checkCancellation();

    const tensor::TracedFunction merged = [](const std::vector<array>& in) -> std::vector<array> {
        return {DeepSeekV4HyperConnections::merge(add(in[0], in[1]), in[2], in[3], in[4])};
    };
    // Positions matter again: 0 and 1 are summed as the branch output, 2 is the stream as it came
    // in, before the pre-mix, and 3 and 4 are the head's post and combination weights.
    const std::vector<array> mergeInputs{routed, shared, residual, head[2], head[3]};
    Result result{stepped ? step->stage("v4.ffn.merge", merged, mergeInputs).front() : merged(mergeInputs).front(),
                  std::move(selection)};
    // Queued before the last cancellation check, so a cancellation seen there drops the result
    // although its work has been submitted.
    deepseekV4::timedAsyncEval(phaseAccounting, DeepSeekV4EvalSite::ffnResidual, {result.residual});
    checkCancellation();
    return result;
}

}  // namespace corvane::DeepSeekV4MoEFFN
