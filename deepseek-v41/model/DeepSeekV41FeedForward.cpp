// The feed-forward of a block: the router's choice, the routed experts streamed from the block's
// expert source (every expert of a run's reads handed over before any product), the resident
// shared expert (computed under the routed experts' reads), and their sum.
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"
#include "deepseek-v41/operators/DeepSeekV41Router.hpp"
#include "deepseek-v41/operators/DeepSeekV41SharedExpert.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

using Phase = DeepSeekV41DecodeProfileRecorder::Phase;
using AccountingPhase = DeepSeekV4PhaseAccounting::Phase;
using tensor::array;

// Routes first, then computes the routed experts and the shared expert over the same x and adds
// them. Routing has to come first because its ids and weights select what is read from the block's
// expert source. The finiteness setting only changes whether the shared expert starts before or
// after the routed half; both orders reach the same sum below.
array DeepSeekV41Model::routedExperts(const array& x, const CancellationCheck& checkCancellation,
                                      const DeepSeekV41BlockWeights& weights, std::int64_t block) const {
    if (checkCancellation) checkCancellation();
    DeepSeekV4PhaseAccounting* accounting = phaseAccounting_.get();
    const bool validate = diagnostics_.validateFiniteness;
    // Tied to the function's scope, so the charge lasts until return, on the throwing paths too.
    const deepseekV4::ExclusiveCharge wholePhase(accounting, AccountingPhase::expertPhase);
    const std::int64_t k = config_.blockExpertsPerToken(block);
    const std::int64_t expertCount = config_.blockRoutedExpertCount(block);

    // Held in an optional so that the selection can be built inside the routing charge's scope and
    // still be read after that scope has closed.
    std::optional<DeepSeekV41Router::Selection> routed;
    {
        const deepseekV4::ExclusiveCharge routeCharge(accounting, AccountingPhase::expertRoute);
        const array logits = DeepSeekV41Router::validateInputs(x, weights.gateWeight, 1.0f);
        routed = DeepSeekV41Router::route(logits, weights.gateBias, expertCount, k, config_.normalizedTopK, accounting,
                                          config_.routingScale);
    }
    const DeepSeekV41Router::Selection& selection = *routed;
    if (trace) trace->recordRouting(block, selection);
    if (profile) profile->mark(Phase::router);
    if (!weights.experts)
        throw DeepSeekV41Error(DeepSeekV41Error::Experts{"routed experts: the block has no expert source"});
    // Filled only when both a profile and an accounting exist, so a set value also proves that
    // accounting is not null where it is dereferenced below.
    std::optional<DeepSeekV4PhaseMetrics> before;
    if (profile) {
        profile->mark(Phase::expertQueue);
        if (accounting != nullptr) before = accounting->metrics();
    }

    // Called exactly once per pass, at one of two places. It captures by reference and does not
    // outlive this call.
    const auto sharedExpert = [&] {
        return DeepSeekV41SharedExpert::forward(x, weights.sharedGate, weights.sharedDown, weights.sharedUp,
                                                expertActivation_, validate, config_.swiGLULimit);
    };
    // The shared expert is set going under the routed experts' reads. A finiteness check stops at
    // the first operand that fails, so with the checks on the routed half still goes first.
    std::optional<array> shared;
    if (!validate) {
        shared = sharedExpert();
        // Queues the shared expert's work without waiting for it, so this thread goes straight on
        // to the expert reads.
        tensor::async_eval({*shared});
    }
    const array routedSum =
        DeepSeekV41RoutedExperts::apply(x, selection.ids, selection.weights, *weights.experts, expertActivation_,
                                        config_.swiGLULimit, validate, accounting);
    if (!shared) shared = sharedExpert();
    // Cast back after the addition, so the block gets its input's dtype whatever type the sum was
    // computed in.
    const array out = tensor::astype(tensor::add(routedSum, *shared), x.dtype());

    if (profile) {
        if (before) {
            using M = DeepSeekV4PhaseMetrics;
            // The two snapshots bracket the work after routing, so routing's own metrics are
            // already in the first one. Stack copying and stack allocation are both booked under
            // expertCopy.
            const DeepSeekV41DecodeProfileRecorder::MetricCarve carves[] = {
                {Phase::expertWait, &M::expertIOWaitSeconds},
                {Phase::expertCopy, &M::expertStackCopySeconds},
                {Phase::expertCopy, &M::expertStackAllocationSeconds},
                {Phase::expertOperands, &M::expertOperandBuildSeconds},
                {Phase::expertGatherWait, &M::expertGatherComputeSeconds}};
            profile->carveMetrics(*before, accounting->metrics(), carves);
        }
        profile->mark(Phase::expertHost);
        profile->mark(Phase::expertProducts, [&out] { return std::vector<array>{out}; });
    }
    if (trace) {
        // The slice starts at the last token and runs to the end. With 5 tokens it takes row 4 as
        // [1, D], which the reshape turns into [D].
        const std::int64_t tokens = out.shape(0);
        trace->recordFeedForwardLastRow(
            block, tensor::reshape(tensor::slice(out, {static_cast<int>(tokens - 1), 0}, out.shape()), {out.shape(1)}));
        trace->recordFeedForward(block, out);
    }
    return out;
}

}  // namespace corvane
