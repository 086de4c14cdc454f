// A one-position block on the run's one-token step: the mixing points, norms, router logits and
// shared expert as recorded stages, the attention over the growing caches as an ordinary graph,
// routing on the host and the routed experts from their tiles where the reads landed.
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/model/DeepSeekV41DecodeStages.hpp"
#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"
#include "deepseek-v41/operators/DeepSeekV41Router.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {

using tensor::array;
using AccountingPhase = DeepSeekV4PhaseAccounting::Phase;

// Holds only for a single token in bfloat16 or float32 with tracing, profiling and finiteness
// validation all off; one failed condition rules the planned step out for the pass.
bool DeepSeekV41Model::plansPass(std::int64_t tokens, const array& stream) const {
    const bool typed = stream.dtype() == tensor::bfloat16 || stream.dtype() == tensor::float32;
    return plannedDecode && tokens == 1 && typed && !trace && !profile && !diagnostics_.validateFiniteness;
}

// Runs mix, attention, feed-forward head, routed experts and tail in that order, each taking the
// results before it. It dereferences step_ unchecked, so the step must exist, and block must index
// both geometries_ and tables_.
DeepSeekV41DenseBlock::Result DeepSeekV41Model::plannedBlockStep(
    const DeepSeekV41BlockWeights& weights, std::int64_t block, const array& stream, const array& preMix,
    const DeepSeekV41AttentionCaches& caches, DeepSeekV41SharedAttentionRuntime& shared, std::int64_t start,
    const DeepSeekV41DenseBlock::Branch& engramHook, const CancellationCheck& checkCancellation) {
    namespace stages = DeepSeekV41DecodeStages;
    const auto b = static_cast<std::size_t>(block);
    // The Engram hook comes first because both the attention mix and the feed-forward head read
    // the stream it returns; passing them the unhooked stream would drop the branch.
    const array entering = engramHook ? engramHook(stream) : stream;
    const stages::AttentionMix mix =
        stages::attentionMix(*step_, entering, preMix, weights.hyper, hyperGeometry_, compiledSplits());
    // The caller's caches are const, so the attention gets a local copy, which is moved into the
    // result for the next position.
    DeepSeekV41AttentionCaches blockCaches = caches;
    const array attended =
        DeepSeekV41DenseBlock::attentionBranch(mix.input, geometries_[b], weights.attention, blockCaches, shared,
                                               tables_[b], start, phaseAccounting_.get(), false, {}, step_.get());
    const stages::FeedForwardHead head =
        stages::feedForwardHead(*step_, attended, entering, mix, weights, hyperGeometry_, compiledSplits(),
                                expertActivation_, config_.swiGLULimit);
    const array routed =
        plannedRoutedSum(head.routerLogits, head.expertInput, head.input.dtype(), weights, block, checkCancellation);
    // The pre-mix handed on is the one the head computed, not the one that came in.
    return {stages::feedForwardTail(*step_, routed, head), head.pre, std::move(blockCaches)};
}

array DeepSeekV41Model::plannedRoutedSum(const array& routerLogits, const array& expertInput, tensor::Dtype inputType,
                                         const DeepSeekV41BlockWeights& weights, std::int64_t block,
                                         const CancellationCheck& checkCancellation) {
    // Cancellation is looked at before any routing or tile read starts.
    if (checkCancellation) checkCancellation();
    DeepSeekV4PhaseAccounting* accounting = phaseAccounting_.get();
    const deepseekV4::ExclusiveCharge wholePhase(accounting, AccountingPhase::expertPhase);
    const std::int64_t k = config_.blockExpertsPerToken(block);
    // Declared outside the inner scope so that the selection outlives the routing charge, which
    // ends with that scope.
    std::optional<DeepSeekV41Router::Selection> routed;
    {
        const deepseekV4::ExclusiveCharge routeCharge(accounting, AccountingPhase::expertRoute);
        routed = DeepSeekV41Router::route(routerLogits, weights.gateBias, config_.blockRoutedExpertCount(block), k,
                                          config_.normalizedTopK, accounting, config_.routingScale);
    }
    if (!weights.experts)
        throw DeepSeekV41Error(DeepSeekV41Error::Experts{"routed experts: the block has no expert source"});
    // The source counts the routed set's tile collisions on the way (as the ordinary forward's runs do).
    (void)weights.experts->expertMajorRuns(routed->ids, k);

    // The weights are read through a raw pointer below, so they must be computed first. The expert
    // input is read the same way without an eval here, so it has to arrive computed.
    routed->weights.eval();
    DeepSeekV41RoutedExperts::StepShape shape;
    shape.block = block;
    shape.hidden = config_.hiddenSize;
    shape.width = config_.expertIntermediateSize;
    shape.swiGLULimit = config_.swiGLULimit;
    // This follows the type of the feed-forward input, while the expert input itself is read as
    // float32 either way.
    shape.bfloat16 = inputType == tensor::bfloat16;
    shape.referenceFP8 = expertActivation_ == DeepSeekV41ExpertActivation::referenceFP8;
    return DeepSeekV41RoutedExperts::stepSums(step_->routed(), *weights.experts, shape, routed->ids,
                                              routed->weights.data<float>(), expertInput.data<float>());
}

}  // namespace corvane
