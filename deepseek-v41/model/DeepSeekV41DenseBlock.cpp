/*
 * Carries a block's stream through two mixing points, each of which computes coefficients,
 * contracts the stream to a branch input, runs the branch and expands its output back. The pre
 * coefficients lag by one point: each contraction uses those of the point before, and the last
 * ones are returned for the next block. The attention branch also swaps in the new caches once the
 * forward has returned. Profile marks divide the work into phases when a recorder is given.
 */
#include "deepseek-v41/model/DeepSeekV41DenseBlock.hpp"

#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionForward.hpp"
#include "deepseek-v41/operators/DeepSeekV41HyperConnections.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "deepseek-v41/profile/DeepSeekV41DecodeProfileRecorder.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane::DeepSeekV41DenseBlock {

namespace {

using Phase = DeepSeekV41DecodeProfileRecorder::Phase;
using tensor::array;

void close(DeepSeekV41DecodeProfileRecorder* profile, Phase phase, std::vector<array> arrays) {
    if (profile == nullptr) return;
    // The callback refers to the local arrays, so it is valid only while mark is running.
    profile->mark(phase, [&arrays] { return arrays; });
}

}  // namespace

HyperGeometry HyperGeometry::fromConfig(const DeepSeekV41Config& config) {
    // Filled by position: the two floats, mixing epsilon then norm epsilon, would swap without a
    // compile error.
    return {config.hyperConnectionMultiplicity, config.hyperConnectionSinkhornIterations, config.hyperConnectionEpsilon,
            config.rmsNormEpsilon};
}

Mixed apply(const array& streamIn, const array& preMix, const HyperWeights& weights, std::int64_t multiplicity,
            std::int64_t sinkhornIterations, const Branch& attention, const Branch& feedForward, float epsilon,
            float normEpsilon, const Branch& engramHook, DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
            DeepSeekV41DecodeProfileRecorder* profile, CompiledSinkhornCache* compiled) {
    namespace hc = DeepSeekV41HyperConnections;
    // The rank is tested first, so shape(1) is read only on three dimensions. With multiplicity 4,
    // [5, 4, H] passes while [5, H] and [5, 2, H] throw.
    if (streamIn.ndim() != 3 || streamIn.shape(1) != multiplicity)
        throw DeepSeekV41Error::configuration("the residual stream must be [tokens, " + std::to_string(multiplicity) +
                                              ", hidden]; got " + deepseekV4::shapeText(streamIn.shape()));
    const std::int64_t tokens = streamIn.shape(0);
    array stream = streamIn;
    if (engramHook) {
        stream = engramHook(stream);
        // Evaluating ends the pending graph here for passes of two or more tokens; a single token
        // stays lazy through the whole function.
        if (tokens >= 2) tensor::eval({stream});
        close(profile, Phase::engram, {stream});
    }

    const hc::Coefficients atAttention =
        hc::coefficients(stream, weights.attentionFunction, weights.attentionScale, weights.attentionBase, multiplicity,
                         sinkhornIterations, accounting, validateFiniteness, epsilon, normEpsilon, compiled);
    // Uses the incoming preMix although atAttention.pre is already known; that one belongs to the
    // feed-forward contraction below.
    array a = hc::contract(stream, preMix);
    a = DeepSeekV41RMSNorm::apply(a, weights.attentionNorm, normEpsilon);
    close(profile, Phase::attentionMix, {a, atAttention.pre});
    const array out = attention(a);
    close(profile, Phase::attention, {out});
    // Expands into the stream after the hook, so the Engram result is carried on.
    const array stream1 = hc::expand(out, stream, atAttention.post, atAttention.combination);
    // The pre coefficients are evaluated along with the stream because the next contraction reads
    // both.
    if (tokens >= 2) tensor::eval({stream1, atAttention.pre});

    const hc::Coefficients atFeedForward = hc::coefficients(
        stream1, weights.feedForwardFunction, weights.feedForwardScale, weights.feedForwardBase, multiplicity,
        sinkhornIterations, accounting, validateFiniteness, epsilon, normEpsilon, compiled);
    array f = hc::contract(stream1, atAttention.pre);
    f = DeepSeekV41RMSNorm::apply(f, weights.feedForwardNorm, normEpsilon);
    close(profile, Phase::feedForwardMix, {f, stream1});
    // No phase is closed after this branch here; blockStep marks feedForwardExpand once apply has
    // returned.
    const array y = feedForward(f);
    const array stream2 = hc::expand(y, stream1, atFeedForward.post, atFeedForward.combination);
    if (tokens >= 2) tensor::eval({stream2, atFeedForward.pre});
    return {stream2, atFeedForward.pre};
}

array attentionBranch(const array& input, const DeepSeekV41AttentionGeometry& geometry,
                      const DeepSeekV41AttentionWeights& weights, DeepSeekV41AttentionCaches& caches,
                      DeepSeekV41SharedAttentionRuntime& shared, const DeepSeekV41RotaryTable& table,
                      std::int64_t start, DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
                      const std::function<void(const array&)>& observer, OneTokenStep* step) {
    DeepSeekV41AttentionForward::Result result = DeepSeekV41AttentionForward::forward(
        input, geometry, weights, caches, shared, table, start, accounting, validateFiniteness, step);
    // Reached only when forward did not throw. The observer runs after this, so an exception from
    // it leaves the new caches in place.
    caches = std::move(result.caches);
    if (observer) observer(result.output);
    return result.output;
}

}  // namespace corvane::DeepSeekV41DenseBlock
