// The layer-unit entry points of every V4 layer kind, written once: the kind's checks that need no
// unit, then the units, the admission and the backend, then the kind's checks of the call's place
// (the ids, the decode state or the position limit), all before any tensor of the unit is read;
// then the kind's binding and its step. A refused or cancelled call leaves the caller's state
// usable. A decode runs on the compute's one-token step when given (a prefill never does); the
// splits run as the compute's compiled ones when given. `Kind` gives its types, texts, checks,
// admission, binding and step; the compressed kinds share theirs in CompressedUnitKind.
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
struct LayerUnitCall {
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

    ArtifactExecutionIdentity identity() const { return {layerUnit, expertUnit->containers()}; }
    DeepSeekV4PhaseAccounting* accounting() const { return layerUnit->phaseAccounting().get(); }
    bool validateFiniteness() const { return layerUnit->diagnostics().validateFiniteness; }
};

template <typename Kind>
struct LayerUnitEntry {
    using Call = LayerUnitCall<typename Kind::Geometry, typename Kind::State>;

    // A prefill never runs on the one-token step.
    static auto prefill(Call c) {
        c.compute.step = nullptr;
        const auto widths = checked(c);
        return Kind::prefill(c, Kind::bind(c, widths));
    }
    static auto decode(const Call& c) {
        const auto widths = checked(c);
        return Kind::decode(c, Kind::bind(c, widths));
    }

private:
    static auto checked(const Call& c) {
        const auto widths = Kind::checkCall(c);
        checkLayerUnits(c.layerUnit, c.expertUnit, c.experts, c.geometry.layer, Kind::missingUnits,
                        Kind::foreignBackend, [&] { Kind::admit(c); });
        Kind::checkPlace(c);
        return widths;
    }
};

// What the compressed kinds' calls do alike: the decode state (the kind's own check, found in the
// namespace of its State) or the prefill's position limit; the binding (timed as layer setup when
// the unit keeps phase accounting, the kind's `load`) and a cancellation check; then the compressed
// step over the kind's attention part and route, with the unit's accounting and finiteness switch,
// the state it leaves bound to the layer unit and the backend's containers.
template <typename Kind>
struct CompressedUnitKind {
    static void checkPlace(const auto& c) {
        if (c.state) {
            checkDecodeState(c.residual, *c.position, *c.state, c.geometry, c.identity());
        } else {
            DeepSeekV4CompressedIndexedBlock::checkPositionLimit(c.residual.shape(0), c.positionLimit,
                                                                 c.geometry.attention.maximumPositionCount);
        }
    }
    static auto bind(const auto& c, const auto& widths) {
        auto bound = timedBinding(*c.layerUnit, [&] { return Kind::load(c, widths); });
        c.check();
        return bound;
    }
    // (Deduced results: the kind is not complete where this base is.)
    static auto prefill(const auto& c, const auto& bound) {
        return compressedPrefillResult<typename Kind::State>(step(c, bound), c.geometry, c.identity());
    }
    static auto decode(const auto& c, const auto& bound) {
        return compressedDecodeResult<typename Kind::State>(step(c, bound), c.geometry, c.identity());
    }

private:
    static auto step(const auto& c, const auto& bound) {
        return compressedStep<Kind>(c.residual, bound.plain, c.geometry, bound.projections, Kind::route(bound),
                                    c.experts, c.positionLimit, c.position.value_or(0),
                                    c.state ? &c.state->attention : nullptr, c.check, c.accounting(),
                                    c.validateFiniteness(), c.compute);
    }
};

}  // namespace corvane::v4layers
