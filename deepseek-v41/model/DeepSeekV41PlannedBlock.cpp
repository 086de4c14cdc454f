// A one-position block on the run's one-token step: the mixing points, norms, router logits and
// shared expert as recorded stages, the attention over the growing caches as an ordinary graph,
// routing on the host and the routed experts from their tiles where the reads landed.
#include <algorithm>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertTiles.hpp"
#include "deepseek-v41/model/DeepSeekV41DecodeStages.hpp"
#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/operators/DeepSeekV41RoutedActivation.hpp"
#include "deepseek-v41/operators/DeepSeekV41Router.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {

using tensor::array;
using AccountingPhase = DeepSeekV4PhaseAccounting::Phase;

bool DeepSeekV41Model::plansPass(std::int64_t tokens, const array& stream) const {
    const bool typed = stream.dtype() == tensor::bfloat16 || stream.dtype() == tensor::float32;
    return plannedDecode && tokens == 1 && typed && !trace && !profile && !diagnostics_.validateFiniteness;
}

DeepSeekV41DenseBlock::Result DeepSeekV41Model::plannedBlockStep(
    const DeepSeekV41BlockWeights& weights, std::int64_t block, const array& stream, const array& preMix,
    const DeepSeekV41AttentionCaches& caches, DeepSeekV41SharedAttentionRuntime& shared, std::int64_t start,
    const DeepSeekV41DenseBlock::Branch& engramHook, const CancellationCheck& checkCancellation) {
    namespace stages = DeepSeekV41DecodeStages;
    const auto b = static_cast<std::size_t>(block);
    const array entering = engramHook ? engramHook(stream) : stream;
    const stages::AttentionMix mix = stages::attentionMix(*step_, entering, preMix, weights.hyper, hyperGeometry_);
    DeepSeekV41AttentionCaches blockCaches = caches;
    const array attended =
        DeepSeekV41DenseBlock::attentionBranch(mix.input, geometries_[b], weights.attention, blockCaches, shared,
                                               tables_[b], start, phaseAccounting_.get(), false);
    const stages::FeedForwardHead head = stages::feedForwardHead(
        *step_, attended, entering, mix, weights, hyperGeometry_, expertActivation_, config_.swiGLULimit);
    const array routed =
        plannedRoutedSum(head.routerLogits, head.expertInput, head.input.dtype(), weights, block, checkCancellation);
    return {stages::feedForwardTail(*step_, routed, head), head.pre, std::move(blockCaches)};
}

array DeepSeekV41Model::plannedRoutedSum(const array& routerLogits, const array& expertInput, tensor::Dtype inputType,
                                         const DeepSeekV41BlockWeights& weights, std::int64_t block,
                                         const CancellationCheck& checkCancellation) {
    if (checkCancellation) checkCancellation();
    DeepSeekV4PhaseAccounting* accounting = phaseAccounting_.get();
    const deepseekV4::ExclusiveCharge wholePhase(accounting, AccountingPhase::expertPhase);
    const std::int64_t k = config_.blockExpertsPerToken(block);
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

    const std::int64_t hidden = config_.hiddenSize;
    const std::int64_t width = config_.expertIntermediateSize;
    DeepSeekV41ExpertTiles tiles(*weights.experts, block, hidden, width);
    RoutedExpertStep& step = step_->routed();
    step.route(routed->ids);
    step.prefetch(tiles, block);

    const auto places = static_cast<std::size_t>(k);
    const auto inner = static_cast<std::size_t>(width);
    const auto outer = static_cast<std::size_t>(hidden);
    RoutedScratch& s = routedScratch_;
    s.gate.resize(places * inner);
    s.up.resize(places * inner);
    s.activation.resize(places * inner);
    s.down.resize(places * outer);
    s.ones.assign(places, 1.0f);
    s.output.resize(outer);
    s.sum.resize(outer);
    routed->weights.eval();
    const float* choiceWeights = routed->weights.data<float>();
    s.weights.assign(choiceWeights, choiceWeights + places);

    DeepSeekV41RoutedActivation::Rows rows;
    rows.gate = s.gate.data();
    rows.up = s.up.data();
    rows.weights = s.weights.data();
    rows.out = s.activation.data();
    rows.width = inner;
    rows.swiGLULimit = config_.swiGLULimit;
    rows.bfloat16 = inputType == tensor::bfloat16;
    rows.referenceFP8 = expertActivation_ == DeepSeekV41ExpertActivation::referenceFP8;
    // The step calls the activation on pieces of the kept w1 products: where a piece starts says
    // which rows it covers.
    const RoutedExpertStep::Activation activation = [&rows](const float* gate, const float*, float*,
                                                            std::size_t count) {
        const auto begin = static_cast<std::size_t>(gate - rows.gate);
        DeepSeekV41RoutedActivation::activate(rows, begin, begin + count);
    };
    // The routing weights enter before w2, so the step weights each choice by one (exact).
    step.run(tiles, block, expertInput.data<float>(), s.ones.data(), s.output.data(), activation,
             {s.gate.data(), s.up.data(), s.activation.data(), s.down.data()});

    // w2's products keep the expert input's type before they are summed over the choices in the
    // order the library's float32 reductions sum.
    if (rows.bfloat16) {
        for (float& v : s.down) v = DeepSeekV41RoutedActivation::roundedToBFloat16(v);
    }
    for (std::size_t j = 0; j < outer; ++j)
        s.sum[j] = RoutedExpertStep::fixedOrderSum(s.down.data() + j, places, outer);
    return array(s.sum.data(), {1, static_cast<std::int32_t>(hidden)}, tensor::float32);
}

}  // namespace corvane
