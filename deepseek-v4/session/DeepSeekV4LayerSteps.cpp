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

[[noreturn]] void refuseAttention(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Attention{std::move(message)});
}

// What the layers compute on: the model's compiled splits (when the process compiles) and, for a
// decode, the run's one-token step.
DeepSeekV4LayerCompute layerCompute(const DeepSeekV4GenerationInputs& inputs, OneTokenStep* step) {
    return {step, DeepSeekV4Compile::compiledSplits(inputs.artifact->compiledSinkhorn())};
}

struct StepBackend {
    BackendPointer backend;
    bool builtForStep = false;
};

StepBackend takeBackend(const Layer& layer, const DeepSeekV4GenerationInputs& inputs) {
    if (const auto residency = inputs.control->residency()) {
        return {residency->backend(layer.plan->layer()), false};
    }
    return {DeepSeekV4GenerationSession::makeLayerBackend(*inputs.artifact, layer.expertUnit->containers(),
                                                          inputs.backendConfiguration),
            true};
}

void cleanUp(const StepBackend& taken, const DeepSeekV4GenerationInputs& inputs) noexcept {
    inputs.control->clearActiveBackend(taken.backend);
    if (!taken.builtForStep) return;
    DeepSeekV4GenerationSession::shutdownLayerBackend(*taken.backend, inputs.artifact->phaseAccounting().get());
}

// The backend handling shared by every layer step around `body`.
template <typename Result, typename Body>
Result runWithBackend(const Layer& layer, const DeepSeekV4GenerationInputs& inputs, Body&& body) {
    inputs.control->checkCancellation();
    const StepBackend taken = takeBackend(layer, inputs);
    try {
        inputs.control->setActiveBackend(taken.backend);
    } catch (...) {
        if (taken.builtForStep) {
            DeepSeekV4GenerationSession::shutdownLayerBackend(*taken.backend, inputs.artifact->phaseAccounting().get());
        }
        throw;
    }
    try {
        Result result = body(taken.backend);
        inputs.control->checkCancellation();
        cleanUp(taken, inputs);
        return result;
    } catch (...) {
        reclaimAtBoundary(inputs.artifact->phaseAccounting().get());
        cleanUp(taken, inputs);
        throw;
    }
}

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
    const DeepSeekV4LayerCompute compute = layerCompute(inputs, nullptr);
    const std::function<void()> check = DeepSeekV4ExecutionControl::cancellationCheck(inputs.control);
    const auto wrap = [](auto&& result) {
        PrefillOutcome outcome{std::move(result.residual), std::nullopt};
        if (result.state) outcome.state = LayerState{std::move(*result.state)};
        return outcome;
    };
    return std::visit(
        [&](const auto& g) -> PrefillOutcome {
            using G = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<G, HashWindow::Geometry>) {
                return wrap(HashWindow::prefillPaged(hidden, tokenIds, vocabulary, layer.artifact, layer.expertUnit, g,
                                                     backend, positionLimit, inputs.stream, check, compute));
            } else if constexpr (std::is_same_v<G, Indexed::Geometry>) {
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

std::pair<array, LayerState> kindDecode(const Layer& layer, const array& hidden, const LayerState& state,
                                        std::int64_t tokenId, std::int64_t position,
                                        PipelinedRoutedExpertBackend& backend,
                                        const DeepSeekV4GenerationInputs& inputs) {
    const std::int64_t vocabulary = inputs.artifact->plan().config.vocabularySize;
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

std::shared_ptr<PipelinedRoutedExpertBackend> DeepSeekV4GenerationSession::makeLayerBackend(
    const DeepSeekV4ModelArtifact& artifact, std::shared_ptr<const RoutedExpertContainers> containers,
    const DeepSeekV4StepBackendConfiguration& configuration) {
    const deepseekV4::ExclusiveCharge charge(artifact.phaseAccounting().get(), Phase::expertBackendBuild);
    return deepSeekV4ExpertBackend(artifact.reads(), {std::move(containers)}, configuration.tilesPerDispatch,
                                   configuration.copyTiles, artifact.phaseAccounting());
}

void DeepSeekV4GenerationSession::shutdownLayerBackend(PipelinedRoutedExpertBackend& backend,
                                                       DeepSeekV4PhaseAccounting* phaseAccounting) noexcept {
    const deepseekV4::ExclusiveCharge charge(phaseAccounting, Phase::expertBackendShutdown);
    backend.dropAll();
}

array DeepSeekV4GenerationSession::withLayerBackend(
    const Layer& layer, const DeepSeekV4GenerationInputs& inputs,
    const std::function<array(const std::shared_ptr<PipelinedRoutedExpertBackend>&)>& body) {
    return runWithBackend<array>(layer, inputs, body);
}

array DeepSeekV4GenerationSession::forwardLayer(const Layer& layer, const array& hidden,
                                                const std::vector<std::int64_t>& tokenIds,
                                                const DeepSeekV4GenerationInputs& inputs) {
    return withLayerBackend(layer, inputs, [&](const BackendPointer& backend) {
        PrefillOutcome outcome = kindPrefill(layer, hidden, tokenIds, std::nullopt, *backend, inputs);
        tensor::async_eval({outcome.hidden});
        return std::move(outcome.hidden);
    });
}

std::pair<array, LayerState> DeepSeekV4GenerationSession::prefillLayer(const Layer& layer, const array& hidden,
                                                                       const std::vector<std::int64_t>& tokenIds,
                                                                       std::int64_t positionLimit,
                                                                       const DeepSeekV4GenerationInputs& inputs) {
    return runWithBackend<std::pair<array, LayerState>>(layer, inputs, [&](const BackendPointer& backend) {
        PrefillOutcome outcome = kindPrefill(layer, hidden, tokenIds, positionLimit, *backend, inputs);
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
    if (state.kind() != plan.kind.index()) {
        refuseAttention("generation cache family does not match layer " + std::to_string(plan.layer()));
    }
    return runWithBackend<std::pair<array, LayerState>>(layer, inputs, [&](const BackendPointer& backend) {
        if (state.kind() != plan.kind.index())
            refuseAttention("generation cache family changed during layer execution");
        auto stepped = kindDecode(layer, hidden, state, tokenId, position, *backend, inputs);
        tensor::async_eval({stepped.first});
        return stepped;
    });
}

}  // namespace corvane
