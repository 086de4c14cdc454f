/*
 * Runs token ids through the model in passes and keeps the generation state in step with what has
 * been computed. Prefill, extend and decode check their arguments; the first two then split their
 * ids into passes through runPasses, while decode makes a single one. Each pass goes through
 * forwardPass, which guards the state and cleans up after a failure, and runPass, which does the
 * work. A state is marked unusable while a pass changes it and usable again once its position and
 * ids are committed, so a pass that throws in between leaves a state that is refused from then on.
 */
#include "deepseek-v41/model/DeepSeekV41Model.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "array-bridge/weights/FailedPassSettle.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/operators/DeepSeekV41Embedding.hpp"
#include "deepseek-v41/operators/DeepSeekV41HyperConnections.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

using Phase = DeepSeekV41DecodeProfileRecorder::Phase;
using tensor::array;

std::string text(std::int64_t value) { return std::to_string(value); }

// Marked noreturn, so a call ends its path and the checks below need no return after it.
[[noreturn]] void refuse(std::string message) { throw DeepSeekV41Error::configuration(std::move(message)); }

// Rows [row, row + 1) of the first axis, every other axis kept.
array rowsFrom(const array& a, std::int64_t row) {
    // The stop is the full shape, so the slice runs from `row` to the end of the first axis. It is
    // a single row only when `row` is the last one, which is why the callers pass T - 1.
    tensor::Shape start(a.ndim(), 0);
    tensor::Shape stop = a.shape();
    start[0] = static_cast<int>(row);
    return tensor::slice(a, start, stop);
}

// Row `row` without its first axis.
array lastRow(const array& a, std::int64_t row) {
    // Drops the first dimension, for example [1, 4, 8] to [4, 8]. The reshape needs the slice to
    // hold exactly one row, so `row` must be the last.
    tensor::Shape shape(a.shape().begin() + 1, a.shape().end());
    return tensor::reshape(rowsFrom(a, row), shape);
}

}  // namespace

// Checks come before derivation, so no table is built for an invalid position count. The
// initialisers move the arguments away, so the body reads the members instead.
DeepSeekV41Model::DeepSeekV41Model(DeepSeekV41Config config, std::shared_ptr<DeepSeekV41WeightSource> source,
                                   EngramIndexFactory makeEngramIndices, std::int64_t positionCount,
                                   DeepSeekV41ExpertActivation expertActivation,
                                   std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting,
                                   DeepSeekV4Diagnostics diagnostics)
    : config_(std::move(config)),
      source_(std::move(source)),
      expertActivation_(expertActivation),
      diagnostics_(diagnostics),
      phaseAccounting_(std::move(phaseAccounting)),
      makeEngramIndices_(std::move(makeEngramIndices)),
      positionCount_(positionCount) {
    if (positionCount_ < 1 || positionCount_ > config_.maximumPositionCount)
        refuse("position count " + text(positionCount_) + " is outside 1..." + text(config_.maximumPositionCount));
    // A factory is required only when the configuration lists Engram blocks; without any, an empty
    // one is accepted. For blocks 3 and 7 the message lists "[3, 7]".
    if (!config_.engramLayerIDs.empty() && !makeEngramIndices_) {
        std::string list = "[";
        for (std::size_t i = 0; i < config_.engramLayerIDs.size(); ++i)
            list += (i == 0 ? "" : ", ") + text(config_.engramLayerIDs[i]);
        throw DeepSeekV41Error::engram("this configuration has Engram at blocks " + list +
                                       "] and no row-address source was supplied");
    }
    if (!source_) refuse("the model needs a weight source");
    hyperGeometry_ = DeepSeekV41DenseBlock::HyperGeometry::fromConfig(config_);
    // Entry b of each of the three vectors belongs to block b. Prefill relies on this order when
    // it builds one cache per geometry.
    for (std::int64_t block = 0; block < config_.numberOfLayers; ++block) {
        modes_.push_back(config_.attentionMode(block));
        geometries_.push_back(DeepSeekV41AttentionGeometry::init(block, config_));
        tables_.push_back(DeepSeekV41RotaryTable::forBlock(config_, block, positionCount_, true));
    }
}

// Valid ids run from 0 to vocabularySize - 1. The public entry points call this before a pass
// starts, so a bad id is refused while the state is still untouched; forwardPass itself does not
// repeat the check.
void DeepSeekV41Model::validateTokenIDs(std::span<const std::int64_t> tokenIDs) const {
    for (const std::int64_t id : tokenIDs)
        if (id < 0 || id >= config_.vocabularySize)
            refuse("token id " + text(id) + " is outside the " + text(config_.vocabularySize) + "-entry vocabulary");
}

std::int64_t DeepSeekV41Model::chooseGreedy(std::span<const float> logits) {
    if (logits.empty()) refuse("cannot choose a token from no logits");
    // Every accepted logit is finite and so exceeds this start value, which means the first one
    // always replaces it.
    float best = -std::numeric_limits<float>::infinity();
    std::int64_t bestIndex = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (!std::isfinite(logits[i]))
            refuse("logit " + std::to_string(i) + " is not finite; refusing to choose a token");
        // The strict comparison keeps the earlier index on a tie: {1.5, 3, 3} gives 1.
        if (logits[i] > best) {
            best = logits[i];
            bestIndex = static_cast<std::int64_t>(i);
        }
    }
    return bestIndex;
}

// Does nothing without a profile, and then the callback that would collect the arrays is not
// called either.
void DeepSeekV41Model::mark(Phase phase, const DeepSeekV41DecodeProfileRecorder::Arrays& arrays) const {
    if (profile) profile->mark(phase, arrays);
}

// Builds a fresh state, runs all the ids through it and returns it with the last pass's step. The
// state is local until the end, so an exception leaves the caller with none.
std::pair<DeepSeekV41Step, DeepSeekV41GenerationState> DeepSeekV41Model::prefill(
    const std::vector<std::int64_t>& tokenIDs, std::int64_t positionLimit, std::optional<std::int64_t> passTokens,
    const CancellationCheck& checkCancellation, const Progress& progress) {
    const auto n = static_cast<std::int64_t>(tokenIDs.size());
    if (n == 0) refuse("prefill requires at least one token");
    // An absent or oversized pass length becomes n, one pass for everything. Zero and negative
    // lengths come through unchanged and are refused on the next line.
    const std::int64_t p = !passTokens || *passTokens > n ? n : *passTokens;
    if (p < 1) refuse("a prefill pass of " + text(p) + " tokens");
    // The limit must hold the whole prompt and stay within the positions the rotary tables were
    // built for. A limit equal to n is accepted but leaves no position for a later decode.
    if (positionLimit < n || positionLimit > positionCount_)
        refuse("decode position limit " + text(positionLimit) + " cannot hold a " + text(n) +
               "-token prompt inside the " + text(positionCount_) + " positions this model was built for");
    validateTokenIDs(tokenIDs);

    DeepSeekV41GenerationState state;
    state.caches.reserve(geometries_.size());
    for (const DeepSeekV41AttentionGeometry& geometry : geometries_)
        state.caches.push_back(DeepSeekV41AttentionCaches::init(geometry));
    state.shared = std::make_shared<DeepSeekV41SharedAttentionRuntime>();
    // Each state gets its own index source, because the source advances with the ids of one
    // sequence.
    if (makeEngramIndices_) state.engramIndices = makeEngramIndices_();
    state.positionLimit = positionLimit;

    DeepSeekV41Step last;
    runPasses(tokenIDs, p, state, checkCancellation, progress, last);
    // Recorded only after every pass has succeeded: the block's full length and the pass length
    // actually used, not the one requested.
    state.firstBlockTokenCount = n;
    state.prefillPassTokenCount = p;
    return {std::move(last), std::move(state)};
}

// Continues a prefilled state by one block of ids, in passes like prefill. All checks run before
// the first pass, so a refused block leaves the state as it was.
DeepSeekV41Step DeepSeekV41Model::extend(const std::vector<std::int64_t>& tokenIDs, DeepSeekV41GenerationState& state,
                                         std::optional<std::int64_t> passTokens,
                                         const CancellationCheck& checkCancellation, const Progress& progress) {
    const auto n = static_cast<std::int64_t>(tokenIDs.size());
    if (n == 0) refuse("an extension needs at least one token");
    validateTokenIDs(tokenIDs);
    if (!state.isPrefilled(config_.numberOfLayers)) refuse("an extension requires a prefilled state");
    // Compares against the room left: with a limit of 100 and position 96, four ids fit and five
    // are refused.
    if (n > state.positionLimit - state.nextPosition)
        refuse("a " + text(n) + "-id block at position " + text(state.nextPosition) + " exceeds this run's limit " +
               text(state.positionLimit));
    const std::int64_t p = !passTokens || *passTokens > n ? n : *passTokens;
    if (p < 1) refuse("an extension pass of " + text(p) + " tokens");
    // Taken before the passes, since each of them moves nextPosition forward and the recorded span
    // needs the block's first position.
    const std::int64_t start = state.nextPosition;
    DeepSeekV41Step last;
    runPasses(tokenIDs, p, state, checkCancellation, progress, last);
    if (n > 1) state.laterBlockSpans.push_back({start, n, p});
    return last;
}

// The single-id path. It calls forwardPass directly and records no block span, as extend also does
// for one id.
DeepSeekV41Step DeepSeekV41Model::decode(std::int64_t tokenID, DeepSeekV41GenerationState& state,
                                         const CancellationCheck& checkCancellation, const Progress& progress) {
    const std::vector<std::int64_t> ids{tokenID};
    validateTokenIDs(ids);
    if (!state.isPrefilled(config_.numberOfLayers)) refuse("decode requires a prefilled state");
    if (state.nextPosition >= state.positionLimit)
        refuse("decode position " + text(state.nextPosition) + " reaches this run's limit " +
               text(state.positionLimit));
    return forwardPass(ids, state, checkCancellation, progress);
}

void DeepSeekV41Model::runPasses(const std::vector<std::int64_t>& tokenIDs, std::int64_t passSize,
                                 DeepSeekV41GenerationState& state, const CancellationCheck& checkCancellation,
                                 const Progress& progress, DeepSeekV41Step& last) {
    const auto n = static_cast<std::int64_t>(tokenIDs.size());
    // Consecutive slices in order, the last one possibly shorter: 10 ids with a pass size of 4 run
    // as 0-3, 4-7 and 8-9. Each pass starts at the position the one before it committed, and
    // `last` ends up with the final pass's step.
    for (std::int64_t from = 0; from < n; from += passSize) {
        const std::int64_t to = std::min(n, from + passSize);
        const std::vector<std::int64_t> pass(tokenIDs.begin() + from, tokenIDs.begin() + to);
        last = forwardPass(pass, state, checkCancellation, progress);
    }
}

DeepSeekV41Step DeepSeekV41Model::forwardPass(const std::vector<std::int64_t>& tokenIDs,
                                              DeepSeekV41GenerationState& state,
                                              const CancellationCheck& checkCancellation, const Progress& progress) {
    // Tested outside the try, so refusing an unusable state does not trigger the clean-up for a
    // failed pass.
    if (!state.usable)
        refuse(
            "a pass failed part-way through this generation; its state takes no further pass until it is "
            "prefilled or restored again");
    try {
        return runPass(tokenIDs, state, checkCancellation, progress);
    } catch (...) {
        // The block weights are arrays over their reads in place: the pass returns once the work
        // it queued has let go of them.
        settleFailedPass();
        // Closes the profile's open pass before the original exception goes on to the caller.
        if (profile) profile->abandonPass();
        throw;
    }
}

// Its checks up to the usable flag leave the state alone; after that, a throw before the commit
// near the end, cancellation included, makes the state unusable.
DeepSeekV41Step DeepSeekV41Model::runPass(const std::vector<std::int64_t>& tokenIDs, DeepSeekV41GenerationState& state,
                                          const CancellationCheck& checkCancellation, const Progress& progress) {
    const auto T = static_cast<std::int64_t>(tokenIDs.size());
    const std::int64_t P = state.nextPosition;
    const std::int64_t L = config_.numberOfLayers;
    const std::int64_t m = hyperGeometry_.multiplicity;
    if (checkCancellation) checkCancellation();
    if (T < 1) refuse("a pass needs at least one token");
    if (T > state.positionLimit - P)
        refuse("a " + text(T) + "-token pass at position " + text(P) + " exceeds this run's limit " +
               text(state.positionLimit));
    if (static_cast<std::int64_t>(state.caches.size()) != L || !state.shared)
        refuse("a pass needs a state with one cache per block and a shared runtime");
    if (profile) profile->beginPass(T);

    // From here on the hasher and the caches change: until the pass completes, the state is not whole.
    state.usable = false;

    const std::int64_t engramBlocks = static_cast<std::int64_t>(config_.engramLayerIDs.size());
    EngramRows regrouped;
    if (engramBlocks > 0) {
        if (!state.engramIndices)
            throw DeepSeekV41Error::engram("this generation carries no Engram row-address source");
        const DeepSeekV41EngramIndices rows = state.engramIndices->indices(tokenIDs);
        const std::size_t firstSize = rows.empty() ? 0 : rows.front().size();
        bool fits = static_cast<std::int64_t>(rows.size()) == T;
        // Each token must have one entry per Engram block, since the regrouping below indexes
        // entry[k] without a bounds check.
        for (const auto& entry : rows) fits = fits && static_cast<std::int64_t>(entry.size()) == engramBlocks;
        if (!fits)
            throw DeepSeekV41Error::engram("the row-address source returned rows for " + std::to_string(rows.size()) +
                                           " tokens and " + std::to_string(firstSize) + " blocks; this pass has " +
                                           text(T) + " tokens and " + text(engramBlocks) + " Engram blocks");
        // Turns [token][block] into [block][token]. For 3 tokens and 2 Engram blocks, regrouped
        // has 2 lists of 3 entries, so a block can take all its rows by its ordinal.
        regrouped.assign(static_cast<std::size_t>(engramBlocks), {});
        for (std::size_t k = 0; k < regrouped.size(); ++k)
            for (const auto& entry : rows) regrouped[k].push_back(entry[k]);
        mark(Phase::engramHash);
        source_->engramRows(regrouped);
        mark(Phase::engramRead);
    }

    array stream = DeepSeekV41Embedding::expand(source_->embeddingRows(tokenIDs), m);
    // Decided once per pass and handed to every block, so the blocks do not choose separately.
    const bool planned = plansPass(T, stream);
    if (planned) step_->beginToken();
    array preMix = DeepSeekV41HyperConnections::identityPreMix(T, m);
    mark(Phase::embedding, [&] { return std::vector<array>{stream, preMix}; });
    // Set again on each pass, so a change of the model's observer between passes reaches a state
    // that already exists.
    state.shared->indexObserver = indexObserver;
    if (trace) trace->beginPass(P, tokenIDs);

    for (std::int64_t b = 0; b < L; ++b) {
        if (checkCancellation) checkCancellation();
        if (trace) {
            trace->recordStreamLastRow(b, lastRow(stream, T - 1));
            trace->recordStream(b, stream, preMix);
        }
        // The block's place in engramLayerIDs, which is also its index in regrouped. With ids [2,
        // 5], block 5 gets ordinal 1 and block 3 gets none.
        std::optional<std::int64_t> ordinal;
        for (std::int64_t k = 0; k < engramBlocks; ++k)
            if (config_.engramLayerIDs[static_cast<std::size_t>(k)] == b) ordinal = k;
        std::optional<DeepSeekV4PhaseMetrics> snapshot;
        // Taken before the weights are lent, so the time spent obtaining them falls after the
        // snapshot.
        if (profile) snapshot = phaseAccounting_ ? phaseAccounting_->metrics() : DeepSeekV4PhaseMetrics{};
        // Each block runs in its own scope: its weights and temporaries are released when it ends.
        DeepSeekV41DenseBlock::Result result = source_->withBlockWeights(b, [&](const DeepSeekV41BlockWeights& w) {
            return blockStep(w, phaseAccounting_ ? snapshot : std::nullopt, b, stream, preMix,
                             state.caches[static_cast<std::size_t>(b)], *state.shared, P, ordinal, regrouped,
                             checkCancellation, planned);
        });
        mark(Phase::blockRelease);
        // Replaced only once the block's scope has ended, because blockStep reads the stream,
        // pre-mix and caches by reference.
        stream = std::move(result.stream);
        preMix = std::move(result.preMix);
        state.caches[static_cast<std::size_t>(b)] = std::move(result.caches);
        if (progress) progress(b + 1, L);
        mark(Phase::blockProgress);
    }

    if (checkCancellation) checkCancellation();
    if (trace) {
        trace->recordStreamLastRow(L, lastRow(stream, T - 1));
        trace->recordStream(L, stream, preMix);
    }
    // Only the last position goes on to the norm and the head, since a pass returns the logits of
    // its last id alone.
    const array lastStream = rowsFrom(stream, T - 1);
    const array lastPreMix = rowsFrom(preMix, T - 1);
    const array normWeight = source_->finalNormWeight();
    const array hidden = DeepSeekV41HyperConnections::contract(lastStream, lastPreMix);
    const array normed = DeepSeekV41RMSNorm::apply(hidden, normWeight, config_.rmsNormEpsilon);
    if (normed.ndim() != 2 || normed.shape(0) != 1 || normed.shape(1) != config_.hiddenSize)
        refuse("the final hidden state does not match the pass and model geometry");
    // Starts the queued block and norm work now, without waiting, before the head is asked for.
    tensor::async_eval({normed});
    mark(Phase::finalNorm, [&] { return std::vector<array>{normed}; });
    std::optional<DeepSeekV4PhaseMetrics> beforeHead;
    if (profile && phaseAccounting_) beforeHead = phaseAccounting_->metrics();

    const array logits = source_->headLogits(normed);
    if (logits.ndim() != 2 || logits.shape(0) != 1 || logits.shape(1) != config_.vocabularySize)
        refuse("the head returned " + deepseekV4::shapeText(logits.shape()) + " for one token of a " +
               text(config_.vocabularySize) + "-entry vocabulary");
    if (profile && beforeHead) {
        const DeepSeekV41DecodeProfileRecorder::MetricCarve carves[] = {
            {Phase::headRead, &DeepSeekV4PhaseMetrics::outputHeadReadSeconds}};
        profile->carveMetrics(*beforeHead, phaseAccounting_->metrics(), carves);
    }
    mark(Phase::head, [&] { return std::vector<array>{logits}; });

    // The cast makes the float pointer below valid whatever dtype the head returned, and eval must
    // finish before data can be read. The values are then copied, because the pointer belongs to
    // this local array.
    array hostLogits = tensor::astype(logits, tensor::float32);
    hostLogits.eval();
    const float* values = hostLogits.data<float>();
    DeepSeekV41Step step;
    step.logits.assign(values, values + hostLogits.size());
    step.completedBlocks = L;
    mark(Phase::logitsReadback);

    // The commit: position and consumed ids advance together, by T each, and only then does the
    // state accept another pass.
    state.nextPosition = P + T;
    state.consumedTokenIDs.insert(state.consumedTokenIDs.end(), tokenIDs.begin(), tokenIDs.end());
    state.usable = true;

    step.greedyTokenID = chooseGreedy(step.logits);
    // Counts are appended only for passes that ran on the one-token step, so this list can be
    // shorter than the number of passes.
    if (planned) plannedPassCounts_.push_back(step_->endToken());
    if (trace) trace->endPass(step.greedyTokenID);
    mark(Phase::greedy);
    if (profile) profile->endPass();
    return step;
}

}  // namespace corvane
