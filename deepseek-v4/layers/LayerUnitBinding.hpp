// What every V4 layer kind does alike when it binds to its layer unit and expert unit: the identity
// check of the two units against the layer's geometry, the admission memo protocol (check once per
// key, record the expert unit with it), the checks of a call's units and backend, and the binding
// of a step booked as layer setup.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/layers/LayerKindRecords.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v4layers {

// Throws DeepSeekV4Error (experts) unless the hidden, intermediate and expert counts are positive,
// then DeepSeekV4Error (artifact) with `message` unless both units are of the layer, share unit
// id, source repository and revision, and the expert unit's geometry matches.
void checkUnitIdentity(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                       const LayerGeometryFields& identity, const std::string& message);

// Runs `check` unless `keyText` was admitted before; records it (holding the expert unit) when the
// check passes. True when the check ran now.
bool admitOnce(DeepSeekV4LayerArtifact& layerUnit, const std::string& keyText,
               const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const std::function<void()>& check);

// The checks of a layer-unit call before any tensor is read, in this order: both units given (else
// DeepSeekV4Error (artifact) with `missingUnits`), the contract admitted (`admit`, once per key),
// the backend serving the layer from the expert unit's containers (else DeepSeekV4Error (experts)
// with `foreignBackend`).
void checkLayerUnits(const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                     const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                     const PipelinedRoutedExpertBackend& experts, std::int64_t layer, const char* missingUnits,
                     const char* foreignBackend, const std::function<void()>& admit);

// `bind()` timed into the layerArtifactSetup bracket (net of the reads and GPU time it overlapped)
// when the unit keeps phase accounting, whether it returns or throws.
template <typename Bind>
auto timedBinding(const DeepSeekV4LayerArtifact& unit, Bind&& bind) -> decltype(bind()) {
    DeepSeekV4PhaseAccounting* accounting = unit.phaseAccounting().get();
    if (!accounting) return bind();
    const std::uint64_t readBaseline = accounting->layerSetupReadBaseline();
    const std::uint64_t gpuBaseline = accounting->layerSetupGPUBaseline();
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    try {
        auto bound = bind();
        accounting->recordLayerArtifactSetup(readBaseline, gpuBaseline, start);
        return bound;
    } catch (...) {
        accounting->recordLayerArtifactSetup(readBaseline, gpuBaseline, start);
        throw;
    }
}

}  // namespace corvane::v4layers
