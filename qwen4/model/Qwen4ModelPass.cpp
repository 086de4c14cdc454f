// The forward passes of the Qwen4 model: one pass over consecutive positions through every layer,
// the one-token decode and the prefill in passes, with the rollback checkpoints of a pass's last
// positions and a commit that changes the state only when the pass succeeded.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "array-bridge/weights/FailedPassSettle.hpp"
#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "qwen4/model/Qwen4DecodeStages.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/operators/Qwen4AffineRows.hpp"
#include "qwen4/operators/Qwen4Embedding.hpp"
#include "qwen4/operators/Qwen4GatedDeltaNetError.hpp"
#include "qwen4/operators/Qwen4Head.hpp"
#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "qwen4/state/Qwen4PassCheckpoints.hpp"
#include "qwen4/stream/Qwen4ReadPriority.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using tensor::array;
using Phase = Qwen4DecodeProfile::Phase;

// A profile's operations take effect only while a token is open; these skip an absent one.
struct ProfileMarks {
    Qwen4DecodeProfile* profile;
    bool active() const { return profile != nullptr && profile->active(); }
    void mark(Phase phase) const {
        if (profile != nullptr) profile->mark(phase);
    }
    void mark(Phase phase, const std::vector<array>& syncing) const {
        if (profile != nullptr) profile->mark(phase, syncing);
    }
    // The null check sits inside active(), so the pointer is followed only when there is a profile
    // with an open token; otherwise the count is dropped.
    void syncs(std::int64_t count) const {
        if (active()) profile->addSyncs(count);
    }
};

std::vector<array> cacheArrays(const Qwen4SparseAttentionCache& cache) { return cache.arrays(); }

}  // namespace

// The layer count and the rollback window given here are what pass() later compares to decide
// whether a state belongs to this model.
Qwen4ModelState Qwen4Model::makeState() const {
    return Qwen4ModelState::make(plan_.layers, attentionGeometry(), options_.rollbackWindow,
                                 container_->ngramGeometry());
}

// Runs pass() on a one-element list, which is what selects its one-token branches.
Qwen4Step Qwen4Model::decode(std::int64_t token, Qwen4ModelState& state) {
    try {
        return pass(std::vector<std::int64_t>{token}, state);
    } catch (...) {
        // The pass's weights are arrays over their reads in place: it returns once the work it
        // queued has let go of them.
        settleFailedPass();
        // The original exception goes on unchanged, but only after the settling above.
        throw;
    }
}

// Cuts the tokens into consecutive passes and merges their steps. Ten tokens with passTokens 4 and
// the last one alone give passes of 4, 4 and 1 over the first nine, then one pass for the tenth.
Qwen4Step Qwen4Model::prefill(const std::vector<std::int64_t>& tokens, Qwen4ModelState& state,
                              std::optional<std::int64_t> passTokens, bool lastTokenAlone) {
    const auto n = static_cast<std::int64_t>(tokens.size());
    if (n == 0) throw qwen4OperatorInputError("a prefill needs a token");
    const std::int64_t body = lastTokenAlone ? n - 1 : n;
    // Without a given size the whole body is one pass. The floor of 1 matters for a single token
    // taken alone: the body is then 0, the loop below runs no pass, and the size check still has
    // to accept it.
    const std::int64_t size = passTokens ? *passTokens : (body < 2 ? 1 : body);
    if (size < 1) throw qwen4OperatorInputError("a prefill pass of " + std::to_string(size) + " tokens");
    std::optional<Qwen4Step> merged;
    // The first step is moved in as it is; later ones are merged onto it in token order.
    const auto merge = [&merged](Qwen4Step step) { merged = merged ? merged->merging(step) : std::move(step); };
    try {
        for (std::int64_t s = 0; s < body; s += size) {
            const std::int64_t end = std::min(body, s + size);
            // A pass that covers the whole prompt uses the caller's vector directly instead of
            // copying a range of it.
            if (s == 0 && end == n) {
                merge(pass(tokens, state));
            } else {
                merge(pass(std::vector<std::int64_t>(tokens.begin() + s, tokens.begin() + end), state));
            }
        }
        if (lastTokenAlone) merge(pass(std::vector<std::int64_t>{tokens.back()}, state));
    } catch (...) {
        // Settling is needed whichever pass failed, since the failed pass may have left queued
        // work that still refers to its weights.
        settleFailedPass();
        throw;
    }
    // A step is present here: with at least one token, either the body is not empty or the last
    // token ran alone.
    return std::move(*merged);
}

// Reads the n-gram rows, builds the embedding table from them and adds its delta to the streams.
// The convolution arrives by value, so the caller's copy changes only when it takes the returned
// one.
Qwen4Model::PLEOutput Qwen4Model::applyPLE(const array& streams, Qwen4NGramRead& read, std::int64_t priority,
                                           const Qwen4PLE::Weights& weights, Qwen4NGramContext context,
                                           std::optional<array> convolution, bool onStep) {
    // Copied before ngramRows, which gets the read by mutable reference; the table below has to be
    // built from the same row lists that were submitted.
    const std::vector<std::vector<std::uint64_t>> lists = read.rows;
    const std::vector<EngramRowPageContainer::AffineRow> rows = reads_->ngramRows(read, priority);
    const array table = qwen4NGramTableRows(rows, container_->ngramTable().layout(), lists, options_.rowDequantization);
    const Qwen4NormWeightConvention convention = container_->behaviour().normConvention;
    // The recorded stage needs a convolution state as input. A one-token pass on a fresh state has
    // none, so it takes the ordinary route below even with the planned step on.
    if (onStep && convolution) {
        Qwen4DecodeStages::PLEHalf half =
            Qwen4DecodeStages::ple(*step_, streams, table, *convolution, weights, convention, config().rmsNormEpsilon);
        return PLEOutput{std::move(half.streams), std::move(context), std::move(half.convolution),
                         std::move(half.window)};
    }
    array embeddings = tensor::astype(table, streams.dtype());
    tensor::eval({embeddings});
    std::optional<array> window;
    // The call also fills in the window, and works on the local convolution that is then handed
    // back as the new running state.
    array delta =
        Qwen4PLE::delta(streams, embeddings, weights, convention, convolution, window, config().rmsNormEpsilon);
    // The checkpoints recorded by pass() are built from this window, so going on without it is
    // refused.
    if (!window) throw qwen4OperatorInputError("the PLE convolution kept no window");
    return PLEOutput{tensor::add(streams, delta), std::move(context), std::move(convolution), std::move(*window)};
}

// Multiplies the row by each head window and joins the results along the last axis. A logit's
// column is its token id, so the windows have to be visited in order.
array Qwen4Model::headLogits(const array& row, std::int64_t pass) {
    const ProfileMarks marks{profile_.get()};
    // Checks each window against the row before multiplying: the row must be two-dimensional and
    // as wide as the window's input, and the window must not be one of per-expert weights.
    const auto part = [&row](const AffineWeights& window) {
        if (row.ndim() != 2 || window.experts() || row.shape(1) != window.inFeatures()) {
            throw qwen4OperatorInputError("head: hidden " + qwen4ops::shapeList(row.shape()) + ", head in " +
                                          std::to_string(window.inFeatures()));
        }
        return window.matmul(row);
    };
    std::vector<array> parts;
    if (pinnedHead_) {
        for (const AffineWeights& window : *pinnedHead_) parts.push_back(part(window));
    } else {
        // The head windows are the tail of the stream's item list, from firstHeadItem() to its
        // end.
        const auto items = static_cast<std::int64_t>(stream_->items().size());
        for (std::int64_t position = stream_->firstHeadItem(); position < items; ++position) {
            // Only the wait for the window is charged to headRead; the products are outside this
            // span.
            const std::uint64_t started = MonotonicClock::nowNanoseconds();
            const std::vector<AffineWeights> windows = stream_->headWindow(position, pass);
            if (profile_) profile_->add(Phase::headRead, MonotonicClock::nowNanoseconds() - started);
            std::vector<array> itemParts;
            for (const AffineWeights& window : windows) itemParts.push_back(part(window));
            // Evaluation is lazy, so the products are forced here, while this item's windows are
            // at hand and before the next item is requested.
            tensor::eval(itemParts);
            marks.syncs(1);
            parts.insert(parts.end(), itemParts.begin(), itemParts.end());
        }
    }
    if (parts.empty()) throw qwen4OperatorInputError("head: no tiles");
    // A single part already spans the whole output, so the join is skipped.
    return parts.size() == 1 ? parts.front() : tensor::concatenate(parts, -1);
}

// Checks the input, runs the projection stage, attends over the cache, then runs the update stage.
// The caller must have checked that mix.inject is present, because it is dereferenced here without
// a test.
Qwen4SparseAttention::Row Qwen4Model::oneTokenAttention(array& streams, const Qwen4GatedResidual::Output& mix,
                                                        const Qwen4SparseAttentionWeights& weights,
                                                        Qwen4SparseAttentionCache& cache) {
    const Qwen4SparseAttentionGeometry& g = attentionGeometry();
    const array& x = mix.mixed;
    if (x.ndim() != 2 || x.shape(0) != 1) {
        throw Qwen4SparseAttentionError::configuration("decode takes exactly one token, got " +
                                                       qwen4ops::shapeList(x.shape()));
    }
    // Has to come before the attention step, which changes the cache.
    Qwen4SparseAttention::checkInputs(x, g, weights, cache);
    // The cache length is the new token's position, so it must be read before the append: with 12
    // positions cached, the rotary tables are made for position 12.
    const auto [cosines, sines] = Qwen4SparseAttentionRotary(g).tableArrays({cache.length()});
    const Qwen4SparseAttention::OneTokenProjection projected =
        Qwen4DecodeStages::sparseAttentionProjection(*step_, x, cosines, sines, g, weights);
    Qwen4SparseAttention::Attended attended = Qwen4SparseAttention::attendOneToken(
        projected, g, weights, cache, Qwen4SparseAttention::OneTokenCore::cacheInPlace);
    // The gate comes from the projection stage and not from the attention, so both results are
    // needed to form the update.
    streams = Qwen4DecodeStages::sparseAttentionUpdate(*step_, streams, attended.values, projected.gate, *mix.inject,
                                                       x.dtype(), weights.output);
    return std::move(attended.row);
}

// Validates the call, embeds the tokens, takes the streams through each layer, mixes and projects
// the last position, checks the logits and then commits. The validation comes before a pass number
// is taken or a read is submitted, so a refused call costs neither.
Qwen4Step Qwen4Model::pass(const std::vector<std::int64_t>& tokens, Qwen4ModelState& state) {
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    const Qwen4Config& c = config();
    const auto n = static_cast<std::int64_t>(tokens.size());
    if (n == 0) throw qwen4OperatorInputError("a pass needs a token");
    const std::int64_t start = state.position;
    std::int64_t end = 0;
    // The end may equal the maximum: position 100 plus 28 tokens is accepted at a maximum of 128,
    // 29 tokens are not. An overflowing sum wraps below start, which is how the message knows to
    // print Int64.max instead.
    if (__builtin_add_overflow(start, n, &end) || end > c.maximumPositionCount) {
        throw qwen4OperatorInputError("positions " + std::to_string(start) + " ..< " +
                                      (end < start ? std::string("Int64.max") : std::to_string(end)) +
                                      " pass max_position_embeddings " + std::to_string(c.maximumPositionCount));
    }
    // Compares only the layer count and the window; whether each layer's state is of the right
    // kind is checked inside the layer loop.
    if (state.layers.size() != plan_.layers.size() || state.rollbackWindow != options_.rollbackWindow) {
        throw qwen4OperatorInputError("the state was not made by this model");
    }
    for (const std::int64_t token : tokens) {
        if (token < 0 || token >= c.vocabularySize) {
            throw qwen4OperatorInputError("token " + std::to_string(token) + " is outside the vocabulary");
        }
    }
    // releaseReadPipeline() leaves reads_ empty, and even a fully pinned model reads its embedding
    // rows through it.
    if (!reads_) throw Qwen4Error::configuration("the model's read pipeline was let go");
    const ProfileMarks marks{profile_.get()};
    if (n == 1 && profile_) {
        // Taken once, at the first one-token pass, so the reads of an earlier prefill stay out of
        // the profile's figures.
        if (!countersAtFirstToken_) countersAtFirstToken_ = reads_->pipeline()->counters();
        profile_->beginToken();
    }
    // The number keys this pass's read priorities and stream requests. It is used up even if the
    // pass fails later.
    const std::int64_t pass = passes_++;
    // Opened for one-token passes with the planned step off as well, because each finished one
    // adds an entry to stepCounts_ at the end.
    if (n == 1) step_->beginToken();
    const bool onStep = n == 1 && options_.plannedStep;
    Qwen4PassCheckpoints checkpoints(start, n, state.rollbackWindow);
    const Qwen4NormWeightConvention convention = container_->behaviour().normConvention;
    const float eps = c.rmsNormEpsilon;

    // Embedding into the hyper-connection streams.
    const AffineWeights rows = reads_->embedTokens(tokens, Qwen4ReadPriority::embedding(pass));
    // The rows are dequantized first and then cast to the activation type, which is the type the
    // streams start with.
    array streams = Qwen4Embedding::streams(
        tensor::astype(Qwen4AffineRows::dequantize(rows, options_.rowDequantization), options_.activationDType),
        c.hyperConnectionCount);
    marks.mark(Phase::embedding, {streams});

    // The loop writes to these working copies of the layers, the n-gram context and the
    // convolution; the caller's state receives them only after the logits have passed their check.
    std::vector<Qwen4ModelState::Layer> layers = state.layers;
    Qwen4NGramContext context = state.ple.ngram;
    std::optional<array> convolution = state.ple.convolution;
    Qwen4Step step;
    // Routing is stored by place in the plan, while attentionRows is keyed by the layer's own
    // index.
    step.routing.resize(plan_.layers.size());
    step.routingBoundaryGapSteps.resize(plan_.layers.size());

    Qwen4PassTimes times;
    for (std::size_t place = 0; place < plan_.layers.size(); ++place) {
        const std::uint64_t layerStarted = MonotonicClock::nowNanoseconds();
        const Qwen4LayerSpec& planned = plan_.layers[place];
        const std::int64_t i = planned.index;
        // Arrays whose evaluation can wait for the single eval at the end of the layer; the
        // one-token attention path adds its cache arrays here.
        std::vector<array> deferred;
        // The layer's n-gram rows are known before its weights land: their pages go first.
        std::optional<Qwen4NGramRead> ngramRead;
        // The hasher moves this copy forward, while context keeps its value from before the pass,
        // which the checkpoint needs as its starting point.
        Qwen4NGramContext advanced = context;  // the context after the pass's tokens
        if (planned.hasPLE) {
            ngramRead = reads_->submitNGramRows(hasher_->rows(tokens, advanced), Qwen4ReadPriority::ngram(pass, i));
        }
        std::optional<Qwen4LayerWeights> streamed;
        // Streamed weights live until the end of this iteration. The eval that closes the layer
        // must therefore stay inside the loop body, where the arrays they are read into are still
        // held.
        if (!pinnedLayers_) streamed = binder_->layerWeights(i, planned, stream_->arrays(i, pass));
        const Qwen4LayerWeights& weights = pinnedLayers_ ? (*pinnedLayers_)[place] : *streamed;
        marks.mark(Phase::layerLoad);

        if (ngramRead && weights.ple) {
            // Captured before context and convolution are overwritten below, so that a rollback
            // can return to the start of the pass.
            const Qwen4PLE::State before{context, convolution};
            PLEOutput ple = applyPLE(streams, *ngramRead, Qwen4ReadPriority::ngram(pass, i), *weights.ple, advanced,
                                     convolution, onStep);
            streams = std::move(ple.streams);
            tensor::eval({streams});
            // Needs the evaluated window along with the earlier state: together with the tokens
            // they let positions inside the pass be restored, not just its start.
            checkpoints.recordPLE(before, tokens, ple.window, weights.ple->stateRows());
            context = std::move(ple.context);
            convolution = std::move(ple.convolution);
            marks.syncs(2);
            marks.mark(Phase::ple);
        }

        // Captures streams by reference, so the second call, for the feed-forward mix, sees what
        // the attention half has added.
        const auto mixMarked = [&](const Qwen4GatedResidual::Weights& mixer, Phase phase) {
            Qwen4GatedResidual::Output mixed = onStep ? Qwen4DecodeStages::mix(*step_, streams, mixer, convention, eps)
                                                      : Qwen4GatedResidual::mix(streams, mixer, convention, eps);
            std::vector<array> named{mixed.mixed};
            if (mixed.inject) named.push_back(*mixed.inject);
            marks.mark(phase, named);
            return mixed;
        };
        const Qwen4GatedResidual::Output attentionMix = mixMarked(weights.attentionMixer, Phase::attentionMix);

        Qwen4ModelState::Layer& entry = layers[place];
        const bool sparseWeights = std::holds_alternative<Qwen4SparseAttentionWeights>(weights.mixer);
        // std::get below would throw a bare variant error on a mismatch; this names the layer
        // instead.
        if (sparseWeights != std::holds_alternative<Qwen4ModelStateLayers::SparseAttention>(entry)) {
            throw qwen4OperatorInputError("layer " + std::to_string(i) + "'s weights and state disagree");
        }
        // The inject is optional in a mix result, and each update in this half dereferences it.
        // The final mixer has no update after it and so needs no such check.
        if (!attentionMix.inject) {
            throw qwen4OperatorInputError("layer " + std::to_string(i) + "'s attention mixer has no inject");
        }
        if (sparseWeights) {
            const auto& attentionWeights = std::get<Qwen4SparseAttentionWeights>(weights.mixer);
            // The attention works on this copy, which replaces the layer's entry once the layer's
            // attention is done.
            Qwen4SparseAttentionCache cache = std::get<Qwen4ModelStateLayers::SparseAttention>(entry).cache;
            std::vector<Qwen4SparseAttention::Row> rows;
            if (n > 1) {
                Qwen4SparseAttention::Result r = Qwen4SparseAttention::extend(
                    attentionMix.mixed, attentionGeometry(), attentionWeights, cache, options_.attentionScoreBytes);
                // A longer pass evaluates its caches and streams at once; a one-token pass leaves
                // them to the layer's closing eval, saving two waits per layer.
                tensor::eval(cacheArrays(cache));
                // Two of these are the evals in this branch; the third is counted when the
                // attention selected rows.
                marks.syncs(r.selectedRowCount() > 0 ? 3 : 2);
                rows = std::move(r.rows);
                streams = Qwen4GatedResidual::update(streams, r.output, *attentionMix.inject);
                tensor::eval({streams});
            } else {
                if (onStep) {
                    rows.push_back(oneTokenAttention(streams, attentionMix, attentionWeights, cache));
                } else {
                    Qwen4SparseAttention::Result r =
                        Qwen4SparseAttention::decode(attentionMix.mixed, attentionGeometry(), attentionWeights, cache);
                    rows = std::move(r.rows);
                    streams = Qwen4GatedResidual::update(streams, r.output, *attentionMix.inject);
                }
                marks.syncs(rows.front().selectedGroups ? 1 : 0);
                const std::vector<array> cached = cacheArrays(cache);
                deferred.insert(deferred.end(), cached.begin(), cached.end());
            }
            step.attentionRows[i] = std::move(rows);
            entry = Qwen4ModelStateLayers::SparseAttention{std::move(cache)};
            marks.mark(Phase::sparseAttention, {streams});
        } else {
            const auto& deltaNetWeights = std::get<Qwen4GatedDeltaNet::Weights>(weights.mixer);
            // Empty on a fresh state. It is kept apart from the zero state made below, so the
            // checkpoint records "no state yet" and not a state of zeros.
            const std::optional<Qwen4GatedDeltaNet::State> prior =
                std::get<Qwen4ModelStateLayers::GatedDeltaNet>(entry).state;
            const Qwen4GatedDeltaNet::State from =
                prior ? *prior : Qwen4GatedDeltaNet::zeroState(gatedDeltaNetGeometry(), options_.activationDType);
            std::vector<Qwen4GatedDeltaNet::State> positionStates;
            std::optional<Qwen4GatedDeltaNet::State> after;
            if (onStep) {
                array x = attentionMix.mixed;
                // A bare [hidden] vector is accepted and treated as one position, [1, hidden].
                if (x.ndim() == 1) x = tensor::reshape(x, {1, static_cast<int>(x.shape(0))});
                if (x.ndim() != 2 || x.shape(0) != 1) {
                    throw Qwen4GatedDeltaNetError(Qwen4GatedDeltaNetError::Kind::input,
                                                  "decode takes one position, [1, hidden] or [hidden]; got " +
                                                      qwen4ops::shapeList(attentionMix.mixed.shape()));
                }
                Qwen4GatedDeltaNet::validateState(gatedDeltaNetGeometry(), x.dtype(), from);
                Qwen4DecodeStages::DeltaNetHalf half = Qwen4DecodeStages::gatedDeltaNet(
                    *step_, streams, x, *attentionMix.inject, from, deltaNetWeights, gatedDeltaNetGeometry());
                streams = std::move(half.streams);
                after = std::move(half.state);
                // With nothing to keep, the list stays empty and the checkpoint holds no position
                // state from this layer.
                if (checkpoints.gatedDeltaNetKeep() > 0) positionStates.push_back(*after);
            } else {
                Qwen4GatedDeltaNet::Output out =
                    Qwen4GatedDeltaNet::forward(attentionMix.mixed, deltaNetWeights, gatedDeltaNetGeometry(), from,
                                                checkpoints.gatedDeltaNetKeep(), 16);
                streams = Qwen4GatedResidual::update(streams, out.output, *attentionMix.inject);
                if (n > 1) {
                    tensor::eval({out.state.convInputs, out.state.recurrent});
                    // Written as k + 1 < size so that an empty list runs no iterations; size() - 1
                    // on an unsigned zero would wrap to a huge count.
                    for (std::size_t k = 0; k + 1 < out.positionStates.size(); ++k) {
                        tensor::eval({out.positionStates[k].convInputs, out.positionStates[k].recurrent});
                    }
                    tensor::eval({streams});
                    marks.syncs(2);
                }
                after = std::move(out.state);
                positionStates = std::move(out.positionStates);
            }
            // The state before the pass restores its start, for a one-position pass too.
            checkpoints.recordGatedDeltaNet(static_cast<std::int64_t>(place), prior, positionStates);
            entry = Qwen4ModelStateLayers::GatedDeltaNet{std::move(*after)};
            marks.mark(Phase::gatedDeltaNet, {streams});
        }
        marks.mark(Phase::attentionUpdate);

        const Qwen4GatedResidual::Output feedForwardMix = mixMarked(weights.feedForwardMixer, Phase::feedForwardMix);

        // feedForward() takes no priority argument and relies on this member, so it must be set
        // before the call, for each layer anew.
        expertPriority_ = Qwen4ReadPriority::experts(pass, i);
        const std::uint64_t expertsStarted = MonotonicClock::nowNanoseconds();
        Qwen4FeedForwardOutput feedForwardOutput = feedForward(feedForwardMix.mixed, weights, i);
        step.routing[place] = feedForwardOutput.selection.ids;
        step.routingBoundaryGapSteps[place] = feedForwardOutput.selection.boundaryGapSteps;
        // Only the first position's ids are passed on, which is the whole routing when the open
        // token is a one-token pass. The set drops the order in which they were chosen.
        if (marks.active() && !feedForwardOutput.selection.ids.empty()) {
            const auto& first = feedForwardOutput.selection.ids.front();
            profile_->setRouting(i, std::set<std::int64_t>(first.begin(), first.end()));
        }

        if (!feedForwardMix.inject) {
            throw qwen4OperatorInputError("layer " + std::to_string(i) + "'s MLP mixer has no inject");
        }
        // The recorded stage takes the routed rows and the shared expert's result separately and
        // joins them itself; without those parts the already combined output goes through the
        // ordinary update.
        if (onStep && feedForwardOutput.parts) {
            streams = Qwen4DecodeStages::feedForwardUpdate(*step_, streams, feedForwardOutput.parts->routedRows,
                                                           feedForwardOutput.parts->shared, *feedForwardMix.inject,
                                                           feedForwardMix.mixed.dtype());
        } else {
            streams = Qwen4GatedResidual::update(streams, feedForwardOutput.output, *feedForwardMix.inject);
        }
        deferred.push_back(streams);
        // Forces the layer's remaining work. The clock is read only after it, since otherwise the
        // times would cover building the graph and not running it.
        tensor::eval(deferred);
        const std::uint64_t layerEnded = MonotonicClock::nowNanoseconds();
        // The span starts before the feed-forward block and includes the eval, with whatever
        // deferred work was still left for it.
        times.expertPhaseSeconds += static_cast<double>(layerEnded - expertsStarted) / 1e9;
        times.layerSeconds += static_cast<double>(layerEnded - layerStarted) / 1e9;
        ++times.layers;
        marks.syncs(1);
        marks.mark(Phase::feedForwardUpdate);
        if (layerObserver_) layerObserver_(i, streams);
    }

    std::optional<Qwen4GatedResidual::Weights> streamedMixer;
    if (!pinnedFinalMixer_) {
        // The final mixer is the stream entry right after the layers: with 48 layers numbered 0 to
        // 47, it is entry 48.
        streamedMixer = finalMixerWeights(stream_->arrays(static_cast<std::int64_t>(plan_.layers.size()), pass));
    }
    const Qwen4GatedResidual::Weights& finalMixer = pinnedFinalMixer_ ? *pinnedFinalMixer_ : *streamedMixer;
    const Qwen4GatedResidual::Output mixed = onStep
                                                 ? Qwen4DecodeStages::mix(*step_, streams, finalMixer, convention, eps)
                                                 : Qwen4GatedResidual::mix(streams, finalMixer, convention, eps);
    // Only the last position predicts the next token. For five tokens this takes row 4 as a [1,
    // hidden] slice; the row axis has to stay because headLogits() refuses anything but two
    // dimensions.
    array last = tensor::slice(mixed.mixed, {static_cast<int>(n - 1), 0},
                               {static_cast<int>(n), static_cast<int>(mixed.mixed.shape(1))});
    tensor::eval({last});
    marks.syncs(1);
    marks.mark(Phase::finalMixer);

    const array logits = headLogits(last, pass);
    marks.mark(Phase::head, {logits});

    // Cast to float32 so the values can be read as host floats; the eval must come before data()
    // is touched.
    array host = tensor::astype(logits, tensor::float32);
    tensor::eval({host});
    step.logits.assign(host.data<float>(), host.data<float>() + host.size());
    // Runs before the commit below, so a NaN or an infinity is refused while the state still
    // stands at the earlier position.
    for (std::size_t index = 0; index < step.logits.size(); ++index) {
        if (!std::isfinite(step.logits[index])) {
            throw qwen4OperatorInputError("logit " + std::to_string(index) +
                                          " is not finite; refusing to choose a token");
        }
    }
    marks.syncs(1);
    marks.mark(Phase::logitsReadback);
    step.greedyTokenID = Qwen4Head::greedy(std::span<const float>(step.logits), 1).at(0);
    marks.mark(Phase::greedy);

    // Takes the PLE state from before the pass, so it must run before state.ple is replaced.
    std::vector<Qwen4ModelState::Checkpoint> kept = checkpoints.checkpoints(state.ple);

    state.layers = std::move(layers);
    if (convolution) {
        // Made contiguous and evaluated before it is stored, so the next pass starts from computed
        // values and not from a pending graph.
        array contiguousState = tensor::contiguous(*convolution);
        tensor::eval({contiguousState});
        marks.syncs(1);
        state.ple = Qwen4PLE::State{std::move(context), std::move(contiguousState)};
    } else {
        state.ple = Qwen4PLE::State{std::move(context), std::nullopt};
    }
    state.position = end;
    state.appendCheckpoints(std::move(kept));
    marks.mark(Phase::stateFinish);
    if (profile_ && profile_->active()) profile_->endToken();
    // A failed pass does not get this far, so stepCounts_ holds one entry for each finished
    // one-token pass.
    if (n == 1) stepCounts_.push_back(step_->endToken());

    step.seconds = MonotonicClock::secondsSince(started);
    // One pass of n tokens; prefill() merges these steps when it runs several.
    step.passes = {n};
    lastPassTimes_ = times;
    return step;
}

}  // namespace corvane
