// The generation session's order of work: prompt and token checks, the embedding, the layer loop
// with its boundary submissions and reclaims, the output head and the greedy token; and the
// session's lifecycle around it.
#include "deepseek-v4/session/DeepSeekV4GenerationSession.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "array-bridge/weights/FailedPassSettle.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"
#include "deepseek-v4/session/DeepSeekV4PlannedLayer.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Device.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

using tensor::array;
using Layer = DeepSeekV4ModelArtifact::Layer;
using LayerState = DeepSeekV4GenerationState::LayerState;

// Because this never returns, code after a failed check can rely on the checked condition holding.
[[noreturn]] void refuse(DeepSeekV4Error::Case errorCase) { throw DeepSeekV4Error(std::move(errorCase)); }

// Gives a reference into the artifact's plan, so the artifact in `inputs` must stay alive while
// the result is used.
const DeepSeekV4Config& configOf(const DeepSeekV4GenerationInputs& inputs) { return inputs.artifact->plan().config; }

// Borrowed pointer, possibly null: the helpers here hand it on to the timing and reclaim calls
// without dereferencing it.
DeepSeekV4PhaseAccounting* accountingOf(const DeepSeekV4GenerationInputs& inputs) {
    return inputs.artifact->phaseAccounting().get();
}

std::function<void()> cancellationCheck(const DeepSeekV4GenerationInputs& inputs) {
    return DeepSeekV4ExecutionControl::cancellationCheck(inputs.control);
}

void validatePrompt(const std::vector<std::int64_t>& prompt, std::int64_t positionLimit, std::int64_t vocabularySize,
                    std::int64_t maximumPositionCount) {
    if (prompt.empty()) refuse(DeepSeekV4Error::Configuration{"generation prefill requires at least one token"});
    // A vocabulary size below 1 refuses whatever the prompt holds. With a size of 100, ids 0 to 99
    // pass, and a single -1 or 100 anywhere refuses the whole prompt.
    bool inside = vocabularySize >= 1;
    for (const std::int64_t id : prompt) inside = inside && id >= 0 && id < vocabularySize;
    if (!inside) {
        refuse(DeepSeekV4Error::Configuration{"generation prompt contains a token outside the verified vocabulary"});
    }
    deepseekV4::compressedSteps::checkPositionLimit(positionLimit, static_cast<std::int64_t>(prompt.size()),
                                                    maximumPositionCount);
}

// The state invariant at `nextPosition`: one cache per layer, each at that position and limit and
// of its layer's kind.
void checkInvariant(const std::vector<LayerState>& states, std::int64_t nextPosition, std::int64_t positionLimit,
                    const DeepSeekV4ModelArtifact& artifact) {
    const auto& layers = artifact.layers();
    // A state exists only after at least one token, so position 0 is invalid. Position equal to
    // the limit is valid: a 5-token prompt with limit 5 gives a full state that can be held but
    // not decoded further.
    if (nextPosition < 1 || positionLimit < nextPosition || states.empty() || states.size() != layers.size()) {
        refuse(DeepSeekV4Error::Attention{"generation state has an incomplete layer schedule or invalid position"});
    }
    for (std::size_t i = 0; i < states.size(); ++i) {
        const LayerState& state = states[i];
        // The cache's variant index is compared with the plan kind's variant index, so the
        // alternatives of `LayerState::value` must stay in the same order as the plan's kinds.
        // Reordering one list alone would make valid states refuse here.
        if (state.nextPosition() != nextPosition || state.positionLimit() != positionLimit ||
            state.kind() != DeepSeekV4PlannedLayer::of(*layers[i].plan).kind.index()) {
            refuse(DeepSeekV4Error::Attention{"generation layer states do not share one position, limit, and family"});
        }
    }
}

// The session's or a state value's check against `artifact` (`subject` names which in the messages).
void validateAgainst(const DeepSeekV4GenerationState& state, const DeepSeekV4ModelArtifact& artifact,
                     const std::string& subject) {
    // Identity is by address, not content: a second artifact opened from the same model does not
    // match, and neither does a state whose artifact is null.
    if (state.artifact.get() != &artifact) {
        refuse(DeepSeekV4Error::Artifact{subject + " belongs to a different opened model artifact"});
    }
    if (state.positionLimit > artifact.plan().config.maximumPositionCount) {
        refuse(DeepSeekV4Error::Attention{subject + " exceeds the verified model position limit"});
    }
    checkInvariant(state.layerStates, state.nextPosition, state.positionLimit, artifact);
}

// One asynchronous evaluation of the hidden stream at a census site, its submission timed.
void submit(const DeepSeekV4GenerationInputs& inputs, DeepSeekV4EvalSite site, const array& hidden) {
    // The evaluation is started but not waited for, so the next layer can be prepared while this
    // one is still computing.
    deepseekV4::timedAsyncEval(accountingOf(inputs), site, {hidden});
}

// Embedding rows [tokens, H] → the hyper-connection stream [tokens, multiplicity, H], submitted.
array expandToHyperConnections(const array& embedding, std::int64_t multiplicity) {
    // The upper bound on the multiplicity protects the narrowing to `int` in the repeat below.
    // Rank and sizes are checked first because the expansion assumes one row per token.
    if (embedding.ndim() != 2 || embedding.shape(0) < 1 || embedding.shape(1) < 1 ||
        !deepseekV4::isRealFloating(embedding.dtype()) || multiplicity < 1 ||
        multiplicity > std::numeric_limits<int>::max()) {
        refuse(DeepSeekV4Error::Configuration{
            "embedding must be a nonempty real matrix and multiplicity must be positive"});
    }
    // With 5 tokens, hidden size 64 and multiplicity 2, the shape goes [5, 64], then [5, 1, 64],
    // then [5, 2, 64]. Each stream of a token starts as the same embedding row.
    array stream = tensor::repeat(tensor::expand_dims(embedding, 1), static_cast<int>(multiplicity), 1);
    tensor::async_eval({stream});
    return stream;
}

// Lets go of every read a pass handed over and did not use (after a failure, or at its end).
void dropPassReads(const DeepSeekV4GenerationInputs& inputs) noexcept {
    // Called from catch blocks, so it is noexcept: clean-up must not replace the exception in
    // flight. Attaching null where nothing is attached is the normal case, since most layers hold
    // no reads at a given moment.
    for (const Layer& layer : inputs.artifact->layers()) layer.artifact->attachPassReads(nullptr);
    inputs.artifact->global()->attachHeadReads(nullptr);
}

// A pass begins: its order, its first layer's dense reads, whatever the run reads ahead, then the
// embedding rows (read first: the pass needs them first).
array embed(const std::vector<std::int64_t>& tokens, const DeepSeekV4GenerationInputs& inputs) {
    const auto& reads = inputs.artifact->reads();
    const auto& layers = inputs.artifact->layers();
    try {
        reads->beginPass();
        // Reads left over from an earlier pass go before new ones are attached, so a layer cannot
        // pick up reads submitted under the previous pass's order.
        dropPassReads(inputs);
        if (!layers.empty()) {
            // Layer 0 has no predecessor to read ahead for it, so its reads are submitted here.
            // The last argument is false here and true for the reads `layerLoop` submits while
            // another layer runs.
            layers.front().artifact->attachPassReads(layers.front().artifact->submitPassReads(
                reads->layerPriority(0, DeepSeekV4WeightReads::Stage::dense), false));
        }
        if (inputs.passStarted) inputs.passStarted();
        const array rows = inputs.artifact->global()->embeddingRows(tokens, cancellationCheck(inputs));
        return expandToHyperConnections(rows, configOf(inputs).hyperConnectionMultiplicity);
    } catch (...) {
        // The pass's reads are dropped before the stream is settled, and the bare `throw` passes
        // on the original exception with its type, so callers still see the error that ended the
        // pass.
        dropPassReads(inputs);
        settleFailedPass(inputs.stream);
        throw;
    }
}

const DeepSeekV4BoundaryReclaimPolicy& reclaimPolicy(const DeepSeekV4GenerationInputs& inputs) {
    // One shared default that lives for the whole program, so a reference to it can be returned
    // when the control has no policy installed.
    static const DeepSeekV4BoundaryReclaimPolicy everyBoundary;
    const auto& policy = inputs.control->boundaryReclaim();
    return policy ? *policy : everyBoundary;
}

// Every layer in order: `step` runs layer i on the hidden stream and keeps what it makes. While a
// layer runs, the next layer's dense reads (and during the last one the output head's) are in
// flight as read-ahead, and whatever the run reads ahead as the layer begins.
array layerLoop(const DeepSeekV4GenerationInputs& inputs, array hidden,
                const std::function<array(std::size_t, const array&)>& step) {
    const auto& layers = inputs.artifact->layers();
    const auto& reads = inputs.artifact->reads();
    const auto total = static_cast<std::int64_t>(layers.size());
    try {
        // Each turn attaches the reads the following turn uses. With three layers, turn 0 submits
        // layer 1's, turn 1 submits layer 2's and turn 2 submits the head's; layer 0's were
        // attached by `embed`.
        for (std::size_t i = 0; i < layers.size(); ++i) {
            // Cancellation is checked before the turn submits anything, so a cancelled run starts
            // no further read-ahead.
            inputs.control->checkCancellation();
            if (i + 1 < layers.size()) {
                const auto next = static_cast<std::int64_t>(i) + 1;
                layers[i + 1].artifact->attachPassReads(layers[i + 1].artifact->submitPassReads(
                    reads->layerPriority(next, DeepSeekV4WeightReads::Stage::dense), true));
            } else {
                DeepSeekV4GlobalArtifact& global = *inputs.artifact->global();
                // The row window given here is the one `headStep` later passes to `logits`; the
                // two have to agree for the reads made ahead to fit the rows the head asks for.
                global.attachHeadReads(global.submitHeadReads(inputs.logitRowWindow, reads->headPriority(), true));
            }
            if (inputs.layerStarted) inputs.layerStarted(layers[i].plan->layer());
            {
                // No platform temporaries are made here, so the per-layer release scope is empty.
                hidden = step(i, hidden);
                submit(inputs, DeepSeekV4EvalSite::layerBoundary, hidden);
            }
            // The layer is done, so whatever it was handed and did not use is let go now rather
            // than held until the pass ends.
            layers[i].artifact->attachPassReads(nullptr);
            reads->reportLanded();
            // The progress report samples the footprint the layer left, which the reclaim then judges.
            if (inputs.progress) inputs.progress(static_cast<std::int64_t>(i) + 1, total);
            if (reclaimPolicy(inputs).shouldReclaim()) reclaimAtBoundary(accountingOf(inputs));
        }
        inputs.control->checkCancellation();
    } catch (...) {
        // The callbacks run inside the try as well, so an exception from `layerStarted` or
        // `progress` is cleaned up just like a failed layer or a cancellation.
        dropPassReads(inputs);
        settleFailedPass(inputs.stream);
        throw;
    }
    return hidden;
}

// The last row's logits and greedy token. The stateless prefill keeps its own shape message and
// skips the check after the head.
DeepSeekV4PrefillResult headStep(const array& hidden, std::int64_t rows, const DeepSeekV4GenerationInputs& inputs,
                                 bool stateless) {
    const auto check = cancellationCheck(inputs);
    DeepSeekV4GlobalArtifact& global = *inputs.artifact->global();
    DeepSeekV4PrefillResult result;
    try {
        inputs.control->checkCancellation();
        const auto parameters = global.headParameters(check);
        const array final = global.finalHidden(hidden, parameters);
        const std::int64_t width = configOf(inputs).hiddenSize;
        // The head must give one row of hidden size per token. Checking this first keeps the slice
        // below within bounds, as it takes row `rows - 1`.
        if (rows < 1 || final.ndim() != 2 || final.shape(0) != rows || final.shape(1) != width) {
            refuse(DeepSeekV4Error::Configuration{stateless
                                                      ? "final hidden does not match the prompt and model geometry"
                                                      : "final hidden does not match the generation step geometry"});
        }
        // Only the last row predicts the next token, so only it is projected onto the vocabulary.
        // The end bounds are exclusive: 5 rows of width 64 use start {4, 0} and stop {5, 64},
        // giving [1, 64].
        const array last = tensor::slice(final, {static_cast<std::int32_t>(rows - 1), 0},
                                         {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(width)});
        tensor::async_eval({last});
        result.logits = global.logits(last, inputs.logitRowWindow, reclaimPolicy(inputs), check);
    } catch (...) {
        // The head's reads read ahead and not used go with the failed pass.
        global.attachHeadReads(nullptr);
        settleFailedPass(inputs.stream);
        throw;
    }
    global.attachHeadReads(nullptr);
    inputs.artifact->reads()->reportLanded();
    // Runs once the head's reads are released, so a refusal of empty or non-finite logits leaves
    // none of them attached.
    result.greedyTokenID = DeepSeekV4GenerationSession::pickGreedyToken(result.logits);
    if (!stateless) inputs.control->checkCancellation();
    // The full layer count is right here because `layerLoop` returns only after the last layer; a
    // pass that stops early throws instead.
    result.completedLayers = static_cast<std::int64_t>(inputs.artifact->layers().size());
    return result;
}

// The stateful prefill both starts share.
DeepSeekV4GenerationResult assemble(const std::vector<std::int64_t>& prompt, std::int64_t positionLimit,
                                    const DeepSeekV4GenerationInputs& inputs) {
    const DeepSeekV4Config& config = configOf(inputs);
    // The prompt and limit are refused before any weight is read, so a bad request costs no I/O.
    validatePrompt(prompt, positionLimit, config.vocabularySize, config.maximumPositionCount);
    inputs.control->checkCancellation();
    const array embedded = embed(prompt, inputs);
    const auto& layers = inputs.artifact->layers();
    if (layers.empty()) refuse(DeepSeekV4Error::Configuration{"generation state requires at least one model layer"});
    submit(inputs, DeepSeekV4EvalSite::passBoundary, embedded);

    std::vector<LayerState> states;
    states.reserve(layers.size());
    const array hidden = layerLoop(inputs, embedded, [&](std::size_t i, const array& in) {
        auto stepped = DeepSeekV4GenerationSession::prefillLayer(layers[i], in, prompt, positionLimit, inputs);
        // Layers run in order, so appending puts layer i's cache at index i, which
        // `checkInvariant` and later decodes rely on.
        states.push_back(std::move(stepped.second));
        // The explicit move matters: a member of a local object is not moved implicitly on return.
        return std::move(stepped.first);
    });
    const auto tokens = static_cast<std::int64_t>(prompt.size());
    // The next position is the prompt length: 5 tokens fill positions 0 to 4, and the first decode
    // runs at 5.
    checkInvariant(states, tokens, positionLimit, *inputs.artifact);
    DeepSeekV4PrefillResult head = headStep(hidden, tokens, inputs, false);
    return {std::move(head.logits), head.greedyTokenID, head.completedLayers,
            DeepSeekV4GenerationState{inputs.artifact, std::move(states), tokens, positionLimit}};
}

// Where a layer state keeps its position and limit: the compressed kinds in their attention state.
template <typename State>
const auto& positionsOf(const State& state) {
    // Decided at compile time for each cache type. The result refers into `state`, so callers copy
    // the field they need while the state is alive.
    if constexpr (requires { state.attention.nextPosition; }) {
        return state.attention;
    } else {
        return state;
    }
}

// A decode step's checks (the token, then the position), then its token's embedding, submitted.
array embedDecodeToken(std::int64_t tokenId, std::int64_t nextPosition, std::int64_t positionLimit,
                       const DeepSeekV4GenerationInputs& inputs) {
    if (tokenId < 0 || tokenId >= configOf(inputs).vocabularySize) {
        refuse(DeepSeekV4Error::Configuration{"decode token id " + std::to_string(tokenId) +
                                              " is outside the verified vocabulary"});
    }
    // Positions run from 0 to limit - 1. With limit 8, position 7 is the last one accepted; the
    // state it leaves stands at 8, and the next decode is refused here.
    if (nextPosition >= positionLimit) {
        refuse(DeepSeekV4Error::Attention{"decode position " + std::to_string(nextPosition) +
                                          " reaches this run's limit " + std::to_string(positionLimit)});
    }
    inputs.control->checkCancellation();
    array embedded = embed({tokenId}, inputs);
    submit(inputs, DeepSeekV4EvalSite::passBoundary, embedded);
    return embedded;
}

// The token through every layer at `position` over the layers' caches `states`; `keep(i, state)`
// takes layer i's new cache as soon as the layer ends.
array decodeLayers(const array& embedded, std::int64_t tokenId, std::int64_t position,
                   const std::vector<LayerState>& states, const DeepSeekV4GenerationInputs& inputs,
                   const std::function<void(std::size_t, LayerState)>& keep) {
    const auto& layers = inputs.artifact->layers();
    return layerLoop(inputs, embedded, [&](std::size_t i, const array& in) {
        // `states[i]` is not read again once the layer returns, so `keep` may overwrite that slot
        // even when `states` is the session's own vector. It must not resize the vector, as later
        // layers still read their slots.
        auto stepped = DeepSeekV4GenerationSession::decodeLayer(layers[i], in, states[i], tokenId, position, inputs);
        keep(i, std::move(stepped.second));
        return std::move(stepped.first);
    });
}

}  // namespace

// `std::visit` needs one return type for all alternatives, so the position fields of the three
// cache kinds must share a type.
std::int64_t DeepSeekV4GenerationState::LayerState::nextPosition() const {
    return std::visit([](const auto& state) { return positionsOf(state).nextPosition; }, value);
}

std::int64_t DeepSeekV4GenerationState::LayerState::positionLimit() const {
    return std::visit([](const auto& state) { return positionsOf(state).positionLimit; }, value);
}

void DeepSeekV4GenerationState::validate(const DeepSeekV4ModelArtifact& model) const {
    validateAgainst(*this, model, "generation state");
}

DeepSeekV4GenerationResult DeepSeekV4GenerationState::start(const std::vector<std::int64_t>& prompt,
                                                            std::int64_t positionLimit,
                                                            const DeepSeekV4GenerationInputs& inputs) {
    return assemble(prompt, positionLimit, inputs);
}

DeepSeekV4GenerationResult DeepSeekV4GenerationState::decode(std::int64_t tokenId,
                                                             const DeepSeekV4GenerationState& state,
                                                             const DeepSeekV4GenerationInputs& inputs) {
    state.validate(*inputs.artifact);
    const array embedded = embedDecodeToken(tokenId, state.nextPosition, state.positionLimit, inputs);
    // The new caches are collected beside the old ones, which keeps `state` usable for another
    // decode from the same point. The price is holding both sets, where the session's own decode
    // replaces each cache in place.
    std::vector<LayerState> states;
    states.reserve(state.layerStates.size());
    const array hidden = decodeLayers(embedded, tokenId, state.nextPosition, state.layerStates, inputs,
                                      [&](std::size_t, LayerState made) { states.push_back(std::move(made)); });
    const std::int64_t next = state.nextPosition + 1;
    checkInvariant(states, next, state.positionLimit, *inputs.artifact);
    DeepSeekV4PrefillResult head = headStep(hidden, 1, inputs, false);
    return {std::move(head.logits), head.greedyTokenID, head.completedLayers,
            DeepSeekV4GenerationState{inputs.artifact, std::move(states), next, state.positionLimit}};
}

// The state comes from `assemble`, which has already checked its invariant, so the session can
// begin as ready rather than with the member's default of invalid.
DeepSeekV4GenerationSession::DeepSeekV4GenerationSession(DeepSeekV4GenerationState state)
    : state_(std::move(state)), lifecycle_(Lifecycle::ready) {}

DeepSeekV4GenerationSessionStart DeepSeekV4GenerationSession::start(const std::vector<std::int64_t>& prompt,
                                                                    std::int64_t positionLimit,
                                                                    const DeepSeekV4GenerationInputs& inputs) {
    DeepSeekV4GenerationResult started = assemble(prompt, positionLimit, inputs);
    // Uses `new` because the constructor is private and `std::make_shared` could not reach it.
    std::shared_ptr<DeepSeekV4GenerationSession> session(new DeepSeekV4GenerationSession(std::move(started.state)));
    return {std::move(started.logits), started.greedyTokenID, started.completedLayers, std::move(session)};
}

DeepSeekV4PrefillResult DeepSeekV4GenerationSession::decode(std::int64_t tokenId,
                                                            const DeepSeekV4GenerationInputs& given) {
    // A copy, so the caller's inputs stay unchanged. Any `step` the caller set is replaced, either
    // by this session's own step or by null for an ordinary decode.
    DeepSeekV4GenerationInputs inputs = given;
    inputs.step = given.plannedDecode ? step_.get() : nullptr;
    if (inputs.step != nullptr) inputs.step->beginToken();
    if (lifecycle_ != Lifecycle::ready) {
        refuse(DeepSeekV4Error::Attention{"generation session is already advancing or was released"});
    }
    // Set before the work starts, so a callback that calls `decode` on this session during the
    // step meets the guard above.
    lifecycle_ = Lifecycle::advancing;
    // A placeholder so the value can outlive the try block; it is either overwritten or decode
    // leaves by throwing.
    array embedded(0.0f);
    try {
        // These checks sit inside the try, so a different artifact, a token id outside the
        // vocabulary or a reached limit also ends the session, although no cache has changed yet.
        validateAgainst(state_, *inputs.artifact, "generation session");
        embedded = embedDecodeToken(tokenId, state_.nextPosition, state_.positionLimit, inputs);
    } catch (...) {
        invalidate();
        throw;
    }

    array hidden(0.0f);
    try {
        // Each cache is replaced as soon as its layer ends: never two caches of one layer at once.
        hidden = decodeLayers(embedded, tokenId, state_.nextPosition, state_.layerStates, inputs,
                              [this](std::size_t i, LayerState made) { state_.layerStates[i] = std::move(made); });
    } catch (...) {
        // Caches may now stand at different positions: if layer 1 of three fails, layer 0 is
        // already one token ahead and its old cache is gone. Nothing can be resumed, so the caches
        // are dropped first, letting the reclaim recover their memory.
        state_.layerStates.clear();
        reclaimAtBoundary(accountingOf(inputs));
        invalidate();
        throw;
    }

    try {
        const std::int64_t next = state_.nextPosition + 1;
        // The caches have moved on while `state_.nextPosition` still holds the old position, so
        // the new one is passed explicitly.
        checkInvariant(state_.layerStates, next, state_.positionLimit, *inputs.artifact);
        DeepSeekV4PrefillResult head = headStep(hidden, 1, inputs, false);
        if (inputs.step != nullptr) head.step = inputs.step->endToken();
        // The position advances only after the head has succeeded and its token is picked. A
        // failure before this point would leave caches and position disagreeing, which is why the
        // handler below invalidates.
        state_.nextPosition = next;
        lifecycle_ = Lifecycle::ready;
        return head;
    } catch (...) {
        invalidate();
        throw;
    }
}

std::uint64_t DeepSeekV4GenerationSession::stepArenaBound(const DeepSeekV4Config& config) {
    // Negative sizes count as 0; cast directly, -1 would become the largest unsigned value.
    const auto positive = [](std::int64_t value) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
    };
    // Counts here are float32 elements, not bytes, until the last line. An overflow becomes
    // UINT64_MAX, and the later multiplications overflow again, so the result stays at that
    // maximum.
    const std::uint64_t stream =
        checkedMultiply(positive(config.hyperConnectionMultiplicity), positive(config.hiddenSize)).value_or(UINT64_MAX);
    // A model without shared experts is still counted as having one, so the row keeps at least the
    // expert's intermediate width.
    const std::uint64_t shared = checkedMultiply(std::max<std::uint64_t>(1, positive(config.sharedExpertCount)),
                                                 positive(config.expertIntermediateSize))
                                     .value_or(UINT64_MAX);
    const std::uint64_t row = std::max({stream, shared, positive(config.hiddenSize)});
    // The float32 operands the stages make of the router [E, H] and of a hyper-connection function
    // [n(n+2), n H].
    const std::uint64_t n = positive(config.hyperConnectionMultiplicity);
    // Example: multiplicity 2, hidden 64, 8 routed experts, 1 shared expert of width 32. The
    // stream is 128 and the widest row 128; the router is 512 and the function 2 x 4 x 128 = 1024.
    // With 32 x 128 = 4096 for the rows, that makes 5120 values, or 20480 bytes.
    const std::uint64_t router =
        checkedMultiply(positive(config.routedExpertCount), positive(config.hiddenSize)).value_or(UINT64_MAX);
    const std::uint64_t function =
        checkedMultiply(checkedMultiply(n, n + 2).value_or(UINT64_MAX), stream).value_or(UINT64_MAX);
    const std::uint64_t rows = checkedMultiply(row, std::uint64_t{32}).value_or(UINT64_MAX);
    const std::uint64_t values = checkedAdd(std::max(router, function), rows).value_or(UINT64_MAX);
    return checkedMultiply(values, std::uint64_t{4}).value_or(UINT64_MAX);
}

std::int64_t DeepSeekV4GenerationSession::pickGreedyToken(const std::vector<float>& logits) {
    bool finite = !logits.empty();
    // Checked before the search because comparisons with NaN are false: a NaN at index 0 would
    // otherwise never be beaten and would win.
    for (const float value : logits) finite = finite && std::isfinite(value);
    if (!finite) refuse(DeepSeekV4Error::Configuration{"output head produced empty or non-finite logits"});
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i) {
        // The strict comparison keeps the earliest maximum: {1, 3, 3} gives index 1.
        if (logits[i] > logits[best]) best = i;
    }
    return static_cast<std::int64_t>(best);
}

void DeepSeekV4GenerationSession::invalidate() noexcept {
    lifecycle_ = Lifecycle::invalid;
    // Swapping with an empty vector also frees the capacity, which `clear` would keep. The order
    // matters: caches go first, so that their buffers can leave the array library's cache next and
    // malloc's free memory after that. The artifact and positions stay readable.
    std::vector<LayerState>().swap(state_.layerStates);
    tensor::clear_cache();
    ::malloc_trim(0);
}

// May be called in any lifecycle state and repeatedly; afterwards `decode` refuses.
void DeepSeekV4GenerationSession::release() noexcept { invalidate(); }

DeepSeekV4PrefillResult DeepSeekV4GenerationSession::prefill(const std::vector<std::int64_t>& prompt,
                                                             const DeepSeekV4GenerationInputs& inputs) {
    if (prompt.empty()) refuse(DeepSeekV4Error::Configuration{"prefill requires at least one token"});
    // The prompt must fit the model's positions before any layer runs, as a stateful start checks.
    const std::int64_t maximumPositionCount = configOf(inputs).maximumPositionCount;
    const auto tokens = static_cast<std::int64_t>(prompt.size());
    // No decode follows a stateless prefill, so the prompt's own length serves as the position
    // limit.
    deepseekV4::compressedSteps::checkPositionLimit(tokens, tokens, maximumPositionCount);
    inputs.control->checkCancellation();
    const array embedded = embed(prompt, inputs);
    submit(inputs, DeepSeekV4EvalSite::passBoundary, embedded);
    const auto& layers = inputs.artifact->layers();
    // The layer step returns only the hidden stream, so nothing is kept from a layer but its
    // output.
    const array hidden = layerLoop(
        inputs, embedded, [&](std::size_t i, const array& in) { return forwardLayer(layers[i], in, prompt, inputs); });
    return headStep(hidden, tokens, inputs, true);
}

}  // namespace corvane
