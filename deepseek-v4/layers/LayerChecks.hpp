// The rules the V4 layer kinds' geometries and entry points share, each kind naming itself in the
// texts: finite positive epsilons, overflow-checked widths, the residual's form and a decode's
// place against the layer's cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "deepseek-v4/layers/ArtifactExecutionIdentity.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v4layers {

bool finitePositive(float v);
// a·b; DeepSeekV4Error (configuration) "<kind> <label> overflows Int" when it does not fit.
std::int64_t checkedWidth(std::int64_t a, std::int64_t b, const char* kind, const char* label);
// Nonempty [T, multiplicity, hidden] of a real floating type.
bool isResidual(const tensor::array& residual, std::int64_t multiplicity, std::int64_t hidden);

// A decode at `position` on a cache whose next position and limit are given: DeepSeekV4Error
// (attention) unless the position is at least 1, follows the cache and stays below the limit.
void checkNextPosition(std::int64_t position, std::int64_t nextPosition, std::int64_t positionLimit);

// A compressed kind's decode state check (`kind` "ratio-four" or "ratio-128"): one compatible
// residual row (configuration), then the position, the geometry and the identity (attention).
void refuseCompressedDecode(const std::string& kind, const char* what, bool configuration);
template <typename State, typename Geometry>
void checkCompressedDecodeState(const tensor::array& residual, std::int64_t position, const State& state,
                                const Geometry& g, const std::optional<ArtifactExecutionIdentity>& identity,
                                const std::string& kind) {
    if (!hasShape(residual, {1, g.hyperConnectionMultiplicity, g.hiddenSize})) {
        refuseCompressedDecode(kind, "accepts exactly one compatible residual row", true);
    }
    checkNextPosition(position, state.attention.nextPosition, state.attention.positionLimit);
    if (!(state.geometry == g)) refuseCompressedDecode(kind, "has incompatible geometry", false);
    if (state.artifactIdentity != identity) refuseCompressedDecode(kind, "has incompatible artifact identity", false);
}

}  // namespace corvane::v4layers
