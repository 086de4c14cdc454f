// The layer steps of the generation session: one layer of any kind run through its expert backend,
// registered with the execution control for the step, cleaned up whatever happens.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"
#include "deepseek-v4/layers/HashWindowBlockUnit.hpp"
#include "deepseek-v4/session/DeepSeekV4GenerationSession.hpp"
#include "deepseek-v4/session/DeepSeekV4PlannedLayer.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {

namespace {

using tensor::array;
using Phase = DeepSeekV4PhaseAccounting::Phase;
using Layer = DeepSeekV4GenerationSession::Layer;
using LayerState = DeepSeekV4GenerationState::LayerState;
using BackendPointer = std::shared_ptr<PipelinedRoutedExpertBackend>;
namespace HashWindow = DeepSeekV4HashWindowBlock;
namespace Indexed = DeepSeekV4CompressedIndexedBlock;
namespace Learned = DeepSeekV4CompressedLearnedBlock;

// Declared noreturn so that a guard such as `if (!outcome.state) refuseAttention(...)` ends the
// path: the code after it may use the optional without another test.
[[noreturn]] void refuseAttention(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Attention{std::move(message)});
}

// What the layers compute on: the model's compiled splits (when the process compiles) and, for a
// decode, the run's one-token step.
DeepSeekV4LayerCompute layerCompute(const DeepSeekV4GenerationInputs& inputs, OneTokenStep* step) {
    // The step pointer is only passed along and may be null, as it is for prefills. The compiled
    // splits come from a cache held by the artifact, so passes over one model share them and
    // another model has its own.
    return {step, DeepSeekV4Compile::compiledSplits(inputs.artifact->compiledSinkhorn())};
}

// A backend together with who has to empty it. The flag is false for a residency's backend, which
// is only unregistered after the step, and true for one made here, whose reads must be dropped.
struct StepBackend {
    BackendPointer backend;
    bool builtForStep = false;
};

// A backend of the layer's own over the model's reads (when no residency is installed); the build
// time, less the GPU time booked meanwhile, goes to the expertBackendBuild bracket (a build that
// throws books its time too).
StepBackend takeBackend(const Layer& layer, const DeepSeekV4GenerationInputs& inputs) {
    // An installed residency always wins. Its backend is looked up by layer number and no build
    // time is booked, because the charge below is not reached.
    if (const auto residency = inputs.control->residency()) {
        return {residency->backend(layer.plan->layer()), false};
    }
    const DeepSeekV4ModelArtifact& artifact = *inputs.artifact;
    // The charge is a local, so it is destroyed only after the returned backend has been
    // constructed, or while an exception from the build unwinds. That is how both outcomes get
    // booked.
    const deepseekV4::ExclusiveCharge charge(artifact.phaseAccounting().get(), Phase::expertBackendBuild);
    return {deepSeekV4ExpertBackend(artifact.reads(), {layer.expertUnit->containers()}, inputs.stepTilesPerDispatch,
                                    artifact.phaseAccounting()),
            true};
}

// Unregisters the backend; one built for the step lets go of its reads not used, its time (less
// GPU time) on the expertBackendShutdown bracket.
void cleanUp(const StepBackend& taken, const DeepSeekV4GenerationInputs& inputs) noexcept {
    // Unregistering comes first, so the control no longer has this backend as the active one when
    // its reads are dropped. It also runs when registration itself threw. Since the function is
    // noexcept, an exception escaping from here would end the process.
    inputs.control->clearActiveBackend(taken.backend);
    if (!taken.builtForStep) return;
    const deepseekV4::ExclusiveCharge charge(inputs.artifact->phaseAccounting().get(), Phase::expertBackendShutdown);
    taken.backend->dropAll();
}

// The backend handling of every layer step around `body` (which runs the layer on the backend).
template <typename Result, typename Body>
Result withLayerBackend(const Layer& layer, const DeepSeekV4GenerationInputs& inputs, Body&& body) {
    // Checked before a backend is taken: a run already cancelled builds nothing and has nothing to
    // clean up.
    inputs.control->checkCancellation();
    // Stays outside both try blocks, because if taking the backend throws there is no backend to
    // unregister or empty.
    const StepBackend taken = takeBackend(layer, inputs);
    try {
        // Registration has its own try block. When it fails the body has not run, so the backend
        // is cleaned up without the reclaim that follows a failed body.
        inputs.control->setActiveBackend(taken.backend);
    } catch (...) {
        cleanUp(taken, inputs);
        throw;
    }
    try {
        Result result = body(taken.backend);
        // A cancellation that arrived while the body ran is noticed here. It throws into the
        // handler below, so the finished result is discarded rather than returned.
        inputs.control->checkCancellation();
        // Although this call is inside the try block, cleanUp is noexcept, so it cannot throw into
        // the handler and be run a second time.
        cleanUp(taken, inputs);
        return result;
    } catch (...) {
        // By the time the handler runs, unwinding has destroyed the body's locals and the result,
        // so the step's own handles to those arrays are gone before the reclaim. The backend is
        // still registered at this point and is cleaned up next.
        reclaimAtBoundary(inputs.artifact->phaseAccounting().get());
        cleanUp(taken, inputs);
        throw;
    }
}

// What a prefill of any kind comes down to. `state` stays empty when no cache was made, which
// forwardLayer ignores and prefillLayer treats as an error.
struct PrefillOutcome {
    array hidden;
    std::optional<LayerState> state;
};

// The kind's prefill: with a position limit it makes the layer's cache, without one it keeps none.
// Every kind checks cancellation through the run's control.
PrefillOutcome kindPrefill(const Layer& layer, const array& hidden, const std::vector<std::int64_t>& tokenIds,
                           std::optional<std::int64_t> positionLimit, PipelinedRoutedExpertBackend& backend,
                           const DeepSeekV4GenerationInputs& inputs) {
    const std::int64_t vocabulary = inputs.artifact->plan().config.vocabularySize;
    // The null step is deliberate: the one-token step belongs to decodes, while a prefill runs
    // over the whole token list.
    const DeepSeekV4LayerCompute compute = layerCompute(inputs, nullptr);
    const std::function<void()> check = DeepSeekV4ExecutionControl::cancellationCheck(inputs.control);
    // Each kind returns a result type of its own, but all have a `residual` and an optional
    // `state`. The generic lambda moves both out, so one body serves every kind and the cache is
    // wrapped as a LayerState only if present.
    const auto wrap = [](auto&& result) {
        PrefillOutcome outcome{std::move(result.residual), std::nullopt};
        if (result.state) outcome.state = LayerState{std::move(*result.state)};
        return outcome;
    };
    return std::visit(
        [&](const auto& g) -> PrefillOutcome {
            using G = std::decay_t<decltype(g)>;
            // The geometry's type selects the block at compile time. The last branch has no test
            // of its own, so a further alternative added to the variant would land in the learned
            // block's branch.
            if constexpr (std::is_same_v<G, HashWindow::Geometry>) {
                return wrap(HashWindow::prefillPaged(hidden, tokenIds, vocabulary, layer.artifact, layer.expertUnit, g,
                                                     backend, positionLimit, inputs.stream, check, compute));
            } else if constexpr (std::is_same_v<G, Indexed::Geometry>) {
                // The indexed block has one geometry type for two routings, so this choice has to
                // be made at run time. Only the token-hash path is given the token ids and the
                // vocabulary size; the learned path works from the hidden state.
                if (g.routingKind == Indexed::RoutingKind::tokenHash) {
                    return wrap(Indexed::prefillTokenHashPaged(hidden, tokenIds, vocabulary, layer.artifact,
                                                               layer.expertUnit, g, backend, positionLimit,
                                                               inputs.stream, check, compute));
                }
                return wrap(Indexed::prefillLearnedPaged(hidden, layer.artifact, layer.expertUnit, g, backend,
                                                         positionLimit, inputs.stream, check, compute));
            } else {
                return wrap(Learned::prefillPaged(hidden, layer.artifact, layer.expertUnit, g, backend, positionLimit,
                                                  inputs.stream, check, compute));
            }
        },
        DeepSeekV4PlannedLayer::of(*layer.plan).kind);
}

// Runs one token through the layer's kind and returns a new LayerState beside the residual. The
// state passed in is const, so a caller can decode from it again. Each std::get below would throw
// std::bad_variant_access on a cache of another kind, which is why decodeLayer compares the kinds
// first.
std::pair<array, LayerState> kindDecode(const Layer& layer, const array& hidden, const LayerState& state,
                                        std::int64_t tokenId, std::int64_t position,
                                        PipelinedRoutedExpertBackend& backend,
                                        const DeepSeekV4GenerationInputs& inputs) {
    const std::int64_t vocabulary = inputs.artifact->plan().config.vocabularySize;
    // Unlike a prefill, a decode passes on the run's one-token step.
    const DeepSeekV4LayerCompute compute = layerCompute(inputs, inputs.step);
    const std::function<void()> check = DeepSeekV4ExecutionControl::cancellationCheck(inputs.control);
    return std::visit(
        [&](const auto& g) -> std::pair<array, LayerState> {
            using G = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<G, HashWindow::Geometry>) {
                HashWindow::DecodeResult result = HashWindow::decodePaged(
                    hidden, tokenId, vocabulary, layer.artifact, layer.expertUnit, g, backend, position,
                    std::get<HashWindow::State>(state.value), inputs.stream, check, compute);
                return {std::move(result.residual), LayerState{std::move(result.state)}};
            } else if constexpr (std::is_same_v<G, Indexed::Geometry>) {
                // A reference into the caller's state, not a copy; it is used only during the call
                // below.
                const auto& cache = std::get<Indexed::State>(state.value);
                Indexed::DecodeResult result =
                    g.routingKind == Indexed::RoutingKind::tokenHash
                        ? Indexed::decodeTokenHashPaged(hidden, tokenId, vocabulary, layer.artifact, layer.expertUnit,
                                                        g, backend, position, cache, inputs.stream, check, compute)
                        : Indexed::decodeLearnedPaged(hidden, layer.artifact, layer.expertUnit, g, backend, position,
                                                      cache, inputs.stream, check, compute);
                return {std::move(result.residual), LayerState{std::move(result.state)}};
            } else {
                Learned::DecodeResult result =
                    Learned::decodePaged(hidden, layer.artifact, layer.expertUnit, g, backend, position,
                                         std::get<Learned::State>(state.value), inputs.stream, check, compute);
                return {std::move(result.residual), LayerState{std::move(result.state)}};
            }
        },
        DeepSeekV4PlannedLayer::of(*layer.plan).kind);
}

// The cases follow the order of the alternatives in `plan.kind`: 0 is the hash window, 1 the
// ratio-four kind, and anything else is reported as ratio-128. Reordering the variant would make
// the messages name the wrong kind.
const char* missingCacheMessage(const DeepSeekV4LayerPlan& plan) {
    switch (plan.kind.index()) {
        case 0:
            return "hash-window prefill did not create its declared cache";
        case 1:
            return "ratio-four prefill did not create its declared cache";
        default:
            return "ratio-128 prefill did not create its declared cache";
    }
}

}  // namespace

array DeepSeekV4GenerationSession::forwardLayer(const Layer& layer, const array& hidden,
                                                const std::vector<std::int64_t>& tokenIds,
                                                const DeepSeekV4GenerationInputs& inputs) {
    // Passing no position limit makes this the stateless pass: the kind keeps no cache, and only
    // the hidden state leaves the step.
    return withLayerBackend<array>(layer, inputs, [&](const BackendPointer& backend) {
        PrefillOutcome outcome = kindPrefill(layer, hidden, tokenIds, std::nullopt, *backend, inputs);
        // Hands the work to the stream while the backend is still registered and before its unused
        // reads are dropped. The work may still be running when the step returns.
        tensor::async_eval({outcome.hidden});
        // The explicit move is needed because `hidden` is a member of a local; a plain return
        // would copy the array handle.
        return std::move(outcome.hidden);
    });
}

std::pair<array, LayerState> DeepSeekV4GenerationSession::prefillLayer(const Layer& layer, const array& hidden,
                                                                       const std::vector<std::int64_t>& tokenIds,
                                                                       std::int64_t positionLimit,
                                                                       const DeepSeekV4GenerationInputs& inputs) {
    return withLayerBackend<std::pair<array, LayerState>>(layer, inputs, [&](const BackendPointer& backend) {
        PrefillOutcome outcome = kindPrefill(layer, hidden, tokenIds, positionLimit, *backend, inputs);
        // With a limit given, a cache is required. Throwing inside the body sends this refusal
        // through the same reclaim and clean-up as a failed layer.
        if (!outcome.state) refuseAttention(missingCacheMessage(DeepSeekV4PlannedLayer::of(*layer.plan)));
        tensor::async_eval({outcome.hidden});
        return std::pair<array, LayerState>{std::move(outcome.hidden), std::move(*outcome.state)};
    });
}

std::pair<array, LayerState> DeepSeekV4GenerationSession::decodeLayer(const Layer& layer, const array& hidden,
                                                                      const LayerState& state, std::int64_t tokenId,
                                                                      std::int64_t position,
                                                                      const DeepSeekV4GenerationInputs& inputs) {
    const DeepSeekV4LayerPlan& plan = DeepSeekV4PlannedLayer::of(*layer.plan);
    // Compares variant indices, so the state's alternatives must be in the same order as the
    // plan's. A state of index 1 given to a layer of index 0 is refused here, before any backend
    // is taken or built.
    if (state.kind() != plan.kind.index()) {
        refuseAttention("generation cache family does not match layer " + std::to_string(plan.layer()));
    }
    return withLayerBackend<std::pair<array, LayerState>>(layer, inputs, [&](const BackendPointer& backend) {
        // `state` is a reference to the caller's object, so its kind is compared again once the
        // backend is registered, just before kindDecode reads the cache by type.
        if (state.kind() != plan.kind.index())
            refuseAttention("generation cache family changed during layer execution");
        auto stepped = kindDecode(layer, hidden, state, tokenId, position, *backend, inputs);
        // Only the hidden state is submitted by name; the new cache is returned without being
        // listed here.
        tensor::async_eval({stepped.first});
        return stepped;
    });
}

}  // namespace corvane
