// The block step: one backbone block of a pass inside the weight source's block scope.
#include <string>

#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

using Phase = DeepSeekV41DecodeProfileRecorder::Phase;
using tensor::array;

// Runs one block of a pass and returns its stream, its new pre-mix and its updated caches. It
// first requires Engram rows and Engram weights to be present together, then wraps them in a hook.
// A planned pass hands everything to plannedBlockStep; otherwise the attention and the routed
// experts become two branches that DeepSeekV41DenseBlock::apply calls between its mixing points.
// The branches hold references to this call's locals, so they are usable only until it returns.
DeepSeekV41DenseBlock::Result DeepSeekV41Model::blockStep(
    const DeepSeekV41BlockWeights& weights, const std::optional<DeepSeekV4PhaseMetrics>& snapshot, std::int64_t block,
    const array& stream, const array& preMix, const DeepSeekV41AttentionCaches& caches,
    DeepSeekV41SharedAttentionRuntime& shared, std::int64_t start, std::optional<std::int64_t> engramOrdinal,
    const EngramRows& engramRows, const CancellationCheck& checkCancellation, bool planned) {
    DeepSeekV4PhaseAccounting* accounting = phaseAccounting_.get();
    const bool validate = diagnostics_.validateFiniteness;
    if (profile) {
        // Carving needs both the snapshot and live accounting; without either, only the mark below
        // is made.
        if (snapshot && accounting != nullptr) {
            const DeepSeekV41DecodeProfileRecorder::MetricCarve carves[] = {
                {Phase::denseAdoption, &DeepSeekV4PhaseMetrics::tileAdoptionSeconds}};
            profile->carveMetrics(*snapshot, accounting->metrics(), carves);
        }
        profile->mark(Phase::blockLoadOther);
    }

    const bool hasRows = engramOrdinal.has_value();
    const bool hasWeights = weights.engram.has_value();
    // One present without the other is an error for this block, so past this point hasRows also
    // guarantees that weights.engram can be dereferenced.
    if (hasRows != hasWeights)
        throw DeepSeekV41Error::engram("block " + std::to_string(block) + " has Engram rows " +
                                       (hasRows ? "present" : "absent") + " and Engram weights " +
                                       (hasWeights ? "present" : "absent"));
    DeepSeekV41DenseBlock::Branch engramHook;
    if (hasRows) {
        // The ordinal indexes the rows of this pass: with 2 entries, 0 and 1 pass while -1 and 2
        // throw.
        if (*engramOrdinal < 0 || *engramOrdinal >= static_cast<std::int64_t>(engramRows.size()))
            throw DeepSeekV41Error::engram("block " + std::to_string(block) + " has no Engram rows in this pass");
        const auto& rows = engramRows[static_cast<std::size_t>(*engramOrdinal)];
        // Rows and weights are captured by reference, so both must outlive each call of the hook.
        engramHook = [this, &rows, &weights, block](const array& s) {
            return engramBranch(s, rows, *weights.engram, block);
        };
    }

    if (planned)
        return plannedBlockStep(weights, block, stream, preMix, caches, shared, start, engramHook, checkCancellation);
    const auto b = static_cast<std::size_t>(block);
    // Attention replaces this copy, so the caller's caches stay as they were if a later step
    // throws.
    DeepSeekV41AttentionCaches blockCaches = caches;
    std::function<void(const array&)> observer;
    if (trace)
        observer = [this, block, start, &shared](const array& o) { recordAttentionTrace(block, start, o, shared); };
    const DeepSeekV41DenseBlock::Branch attention = [&](const array& input) {
        return DeepSeekV41DenseBlock::attentionBranch(input, geometries_[b], weights.attention, blockCaches, shared,
                                                      tables_[b], start, accounting, validate, observer);
    };
    const DeepSeekV41DenseBlock::Branch feedForward = [&](const array& x) {
        return routedExperts(x, checkCancellation, weights, block);
    };
    DeepSeekV41DenseBlock::Mixed mixed = DeepSeekV41DenseBlock::apply(
        stream, preMix, weights.hyper, hyperGeometry_.multiplicity, hyperGeometry_.sinkhornIterations, attention,
        feedForward, hyperGeometry_.epsilon, hyperGeometry_.normEpsilon, engramHook, accounting, validate,
        profile.get(), compiledSplits());
    // The mark comes before the moves below, because its callback reads both arrays out of mixed.
    if (profile)
        profile->mark(Phase::feedForwardExpand, [&mixed] { return std::vector<array>{mixed.stream, mixed.preMix}; });
    return {std::move(mixed.stream), std::move(mixed.preMix), std::move(blockCaches)};
}

// Dereferences trace unchecked, so the caller tests it first, as blockStep does when it sets the
// observer.
void DeepSeekV41Model::recordAttentionTrace(std::int64_t block, std::int64_t start, const array& output,
                                            const DeepSeekV41SharedAttentionRuntime& shared) const {
    const std::int64_t tokens = output.shape(0);
    // The last row is cut out and flattened: 5 tokens give the slice from row 4 to 5, reshaped
    // from [1, H] to [H].
    const array last =
        tensor::reshape(tensor::slice(output, {static_cast<int>(tokens - 1), 0}, output.shape()), {output.shape(1)});
    trace->recordAttentionLastRow(block, last);
    trace->recordAttention(block, output);
    const DeepSeekV41AttentionMode mode = modes_[static_cast<std::size_t>(block)];
    // Blocks in other modes stop here even when shared holds indices, so an index is recorded only
    // for full and reindex.
    if ((mode != DeepSeekV41AttentionMode::full && mode != DeepSeekV41AttentionMode::reindex) || !shared.topKIndices)
        return;
    const DeepSeekV41AttentionGeometry& geometry = geometries_[static_cast<std::size_t>(block)];
    // With a window of 128, a first pass of 5 tokens gives 5, a later pass of 3 tokens gives 131,
    // and a later single token gives 128.
    const std::int64_t position =
        start == 0 ? tokens : (tokens >= 2 ? geometry.windowSize + tokens : geometry.windowSize);
    trace->recordIndex(block, *shared.topKIndices, position,
                       geometry.isCandidateSource ? shared.candidateMask : std::nullopt);
}

}  // namespace corvane
