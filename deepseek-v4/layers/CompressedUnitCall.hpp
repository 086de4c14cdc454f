// The layer-unit entry points of a compressed V4 layer kind (ratio 4 or ratio 128), written once:
// the kind's own checks, the units, the admission and the backend, then the decode state or the
// position limit, all before any tensor of the unit is read; then the binding (timed as layer
// setup when the unit keeps phase accounting), the cancellation check and the kind's step with the
// unit's accounting and finiteness switch. The state made is bound to the layer unit and the
// backend's containers. `Kind` adds to its attention part its types, the checks and texts that
// differ, its admission, its binding and its route.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "deepseek-v4/layers/CompressedBlockStep.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/LayerUnitBinding.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "tensor/core/Device.hpp"

namespace corvane::v4layers {

template <typename Geometry, typename State>
struct CompressedUnitCall {
    const tensor::array& residual;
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
    const std::function<void()>& check;
    DeepSeekV4LayerCompute compute;  // a decode on the run's one-token step, the compiled splits
};

template <typename Kind>
class CompressedUnitEntry {
public:
    using Call = CompressedUnitCall<typename Kind::Geometry, typename Kind::State>;

    // A prefill never runs on the one-token step.
    static typename Kind::PrefillResult prefill(Call c) {
        c.compute.step = nullptr;
        auto ran = run(c);
        return {std::move(ran.ffn.residual), std::move(ran.ffn.routing), std::move(ran.indices),
                stateOf(c, std::move(ran.attentionState))};
    }
    static typename Kind::DecodeResult decode(const Call& c) {
        auto ran = run(c);
        return {std::move(ran.ffn.residual), std::move(ran.ffn.routing),
                std::move(*stateOf(c, std::move(ran.attentionState)))};
    }

private:
    using AttentionState = typename Kind::AttentionState;

    static CompressedStepResult<AttentionState> run(const Call& c) {
        const auto widths = Kind::checkCall(c);
        const auto& g = c.geometry;
        checkLayerUnits(c.layerUnit, c.expertUnit, c.experts, g.layer, Kind::missingUnits, Kind::foreignBackend,
                        [&] { Kind::admit(c); });
        if (c.state) {
            // The kind's own check, found in the namespace of its State.
            checkDecodeState(c.residual, *c.position, *c.state, g,
                             ArtifactExecutionIdentity{c.layerUnit, c.expertUnit->containers()});
        } else {
            DeepSeekV4CompressedIndexedBlock::checkPositionLimit(c.residual.shape(0), c.positionLimit,
                                                                 g.attention.maximumPositionCount);
        }
        const auto bound = timedBinding(*c.layerUnit, [&] { return Kind::bind(c, widths); });
        c.check();
        return compressedStep<Kind>(c.residual, bound.plain, g, bound.projections, Kind::route(bound), c.experts,
                                    c.positionLimit, c.position.value_or(0), c.state ? &c.state->attention : nullptr,
                                    c.check, c.layerUnit->phaseAccounting().get(),
                                    c.layerUnit->diagnostics().validateFiniteness, c.compute);
    }

    static std::optional<typename Kind::State> stateOf(const Call& c, std::optional<AttentionState> attention) {
        if (!attention) return std::nullopt;
        return typename Kind::State{std::move(*attention), c.geometry,
                                    ArtifactExecutionIdentity{c.layerUnit, c.expertUnit->containers()}};
    }
};

}  // namespace corvane::v4layers
