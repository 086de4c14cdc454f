// The ratio-4 layer's entry points over its layer unit and a paged expert backend.
#include <string>
#include <utility>

#include "deepseek-v4/layers/CompressedIndexedBlockSteps.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/LayerUnitBinding.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

namespace {

using tensor::array;

struct Call {
    const array& residual;
    std::optional<std::vector<std::int64_t>> tokenIds;  // token-hash routing only
    std::optional<std::int64_t> vocabularySize;
    const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit;
    const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit;
    const Geometry& geometry;
    PipelinedRoutedExpertBackend& experts;
    std::optional<std::int64_t> positionLimit;  // prefill
    std::optional<std::int64_t> position;       // decode
    const State* state = nullptr;               // decode
    tensor::StreamOrDevice stream;
    const CancellationCheck& check;
    DeepSeekV4LayerCompute compute;  // a decode on the run's one-token step, the compiled splits
};

// Every check before any tensor of the unit is read; returns the widths.
Widths checkCall(const Call& c) {
    const Geometry& g = c.geometry;
    if (!c.tokenIds && g.routingKind != RoutingKind::learned) {
        throw DeepSeekV4Error::unsupportedArchitecture("the learned entry point cannot execute token-hash routing");
    }
    if (c.tokenIds && g.routingKind != RoutingKind::tokenHash) {
        throw DeepSeekV4Error::unsupportedArchitecture("the token-hash entry point cannot execute learned routing");
    }
    const Widths widths = g.weightElementCounts();
    checkResidual(c.residual, g);
    if (c.tokenIds) {
        const std::int64_t vocabulary = c.vocabularySize.value_or(0);
        bool valid = static_cast<std::int64_t>(c.tokenIds->size()) == c.residual.shape(0) && vocabulary >= 1;
        for (const std::int64_t id : *c.tokenIds) valid = valid && id >= 0 && id < vocabulary;
        if (!valid) {
            throw DeepSeekV4Error(DeepSeekV4Error::Routing{
                "compressed token-hash ids must provide one value per row inside 0..<" + std::to_string(vocabulary)});
        }
    }
    if (!c.layerUnit || !c.expertUnit) {
        throw DeepSeekV4Error(
            DeepSeekV4Error::Artifact{"compressed layer execution requires its layer and expert units"});
    }
    admitContract(*c.layerUnit, ContractKey{c.expertUnit, g, c.vocabularySize});
    if (!c.experts.serves(g.layer) || &c.experts.containers(g.layer) != c.expertUnit->containers().get()) {
        throw DeepSeekV4Error(
            DeepSeekV4Error::Experts{"paged backend was not constructed from this compressed layer's expert unit"});
    }
    if (c.state) {
        checkDecodeState(c.residual, *c.position, *c.state, g,
                         ArtifactExecutionIdentity{c.layerUnit, c.expertUnit->containers()});
    } else {
        checkPositionLimit(c.residual.shape(0), c.positionLimit, g.attention.maximumPositionCount);
    }
    return widths;
}

struct Ran {
    DeepSeekV4MoEFFN::Result ffn;
    DeepSeekV4IndexLists indices;
    std::optional<DeepSeekV4CompressedAttention::State> attentionState;
};

Ran run(const Call& c) {
    const Widths widths = checkCall(c);
    const ArtifactExecution bound = v4layers::timedBinding(*c.layerUnit, [&] {
        return loadArtifactExecution(c.tokenIds, c.vocabularySize, c.layerUnit, c.geometry, widths, c.stream, c.check,
                                     c.compute.step);
    });
    c.check();
    DeepSeekV4PhaseAccounting* accounting = c.layerUnit->phaseAccounting().get();
    const bool finite = c.layerUnit->diagnostics().validateFiniteness;
    const Geometry& g = c.geometry;
    const steps::AttentionInputs in =
        steps::attentionInputs(c.residual, bound.plain, g, bound.projections, c.check, accounting, finite, c.compute);
    Ran ran;
    array attention(0.0f);
    if (c.state) {
        auto next = DeepSeekV4CompressedAttention::decode(in.projected, in.parameters, g.attention, *c.position,
                                                          c.state->attention, c.check, accounting, finite, nullptr,
                                                          c.compute.step);
        attention = std::move(next.attention);
        ran.attentionState = std::move(next.state);
    } else {
        auto first = DeepSeekV4CompressedAttention::prefill(in.projected, in.parameters, g.attention, c.positionLimit,
                                                            c.check, accounting, finite);
        attention = std::move(first.attention);
        ran.indices = std::move(first.indices);
        ran.attentionState = std::move(first.state);
    }
    ran.ffn = steps::finish(c.residual, attention, in, bound.route, bound.plain, g, bound.projections, c.experts,
                            c.check, accounting, finite, c.compute);
    return ran;
}

std::optional<State> stateOf(const Call& c, std::optional<DeepSeekV4CompressedAttention::State> attention) {
    if (!attention) return std::nullopt;
    return State{std::move(*attention), c.geometry, ArtifactExecutionIdentity{c.layerUnit, c.expertUnit->containers()}};
}

PrefillResult prefill(const Call& c) {
    Ran ran = run(c);
    return PrefillResult{std::move(ran.ffn.residual), std::move(ran.ffn.routing), std::move(ran.indices),
                         stateOf(c, std::move(ran.attentionState))};
}

DecodeResult decode(const Call& c) {
    Ran ran = run(c);
    return DecodeResult{std::move(ran.ffn.residual), std::move(ran.ffn.routing),
                        std::move(*stateOf(c, std::move(ran.attentionState)))};
}

}  // namespace

PrefillResult prefillTokenHashPaged(const array& residual, const std::vector<std::int64_t>& tokenIds,
                                    std::int64_t vocabularySize,
                                    const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                    const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                    const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                    std::optional<std::int64_t> positionLimit, tensor::StreamOrDevice stream,
                                    const CancellationCheck& checkCancellation, const DeepSeekV4LayerCompute& compute) {
    return prefill(Call{residual,
                        tokenIds,
                        vocabularySize,
                        layerUnit,
                        expertUnit,
                        geometry,
                        experts,
                        positionLimit,
                        std::nullopt,
                        nullptr,
                        stream,
                        checkCancellation,
                        {nullptr, compute.splits}});
}

PrefillResult prefillLearnedPaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                  const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                  const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                  std::optional<std::int64_t> positionLimit, tensor::StreamOrDevice stream,
                                  const CancellationCheck& checkCancellation, const DeepSeekV4LayerCompute& compute) {
    return prefill(Call{residual,
                        std::nullopt,
                        std::nullopt,
                        layerUnit,
                        expertUnit,
                        geometry,
                        experts,
                        positionLimit,
                        std::nullopt,
                        nullptr,
                        stream,
                        checkCancellation,
                        {nullptr, compute.splits}});
}

DecodeResult decodeTokenHashPaged(const array& residual, std::int64_t tokenId, std::int64_t vocabularySize,
                                  const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                  const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                  const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                  std::int64_t position, const State& state, tensor::StreamOrDevice stream,
                                  const CancellationCheck& checkCancellation, const DeepSeekV4LayerCompute& compute) {
    return decode(Call{residual, std::vector<std::int64_t>{tokenId}, vocabularySize, layerUnit, expertUnit, geometry,
                       experts, std::nullopt, position, &state, stream, checkCancellation, compute});
}

DecodeResult decodeLearnedPaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                                PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                                tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                                const DeepSeekV4LayerCompute& compute) {
    return decode(Call{residual, std::nullopt, std::nullopt, layerUnit, expertUnit, geometry, experts, std::nullopt,
                       position, &state, stream, checkCancellation, compute});
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
