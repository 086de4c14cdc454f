// The rules the V4 layer kinds' geometries and entry points share, each kind naming itself in the
// texts: finite positive epsilons, overflow-checked widths, the compressed kinds' field rules, the
// residual's form and a compressed kind's decode state.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "deepseek-v4/layers/ArtifactExecutionIdentity.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::v4layers {

using deepseekV4::isFinitePositive;
// a·b; DeepSeekV4Error (configuration) "<kind> <label> overflows Int" when it does not fit.
std::int64_t checkedWidth(std::int64_t a, std::int64_t b, const char* kind, const char* label);
// Nonempty [T, multiplicity, hidden] of a real floating type.
bool isResidual(const tensor::array& residual, std::int64_t multiplicity, std::int64_t hidden);

// The field rules both compressed kinds' geometries keep: the hidden and hyper-connection
// fields, the query rank and grouped output, the experts; every matrix block-FP8 on a 128×128
// grid, so the widths it covers are multiples of 128.
template <typename Geometry>
bool compressedGeometryHolds(const Geometry& g) {
    const auto multipleOf128 = [](std::optional<std::int64_t> v) { return v && *v % 128 == 0; };
    const std::int64_t h = g.attention.attentionHeads;
    return g.layer >= 0 && g.hiddenSize >= 1 && g.hiddenSize % 128 == 0 && g.hyperConnectionMultiplicity >= 1 &&
           g.hyperConnectionSinkhornIterations >= 1 && isFinitePositive(g.hyperConnectionEpsilon) &&
           isFinitePositive(g.rmsNormEpsilon) && g.queryRank >= 1 && g.queryRank % 128 == 0 && g.outputGroups >= 1 &&
           h % g.outputGroups == 0 && g.outputRank >= 1 && g.expertCount >= 2 && g.expertsPerToken >= 1 &&
           g.expertsPerToken < g.expertCount && g.sharedIntermediateSize >= 0 && g.sharedIntermediateSize % 128 == 0 &&
           isFinitePositive(g.routingScale) && std::isfinite(g.swiGLULimit) && g.swiGLULimit >= 0 &&
           multipleOf128(checkedMultiply<std::int64_t>(h / g.outputGroups, g.attention.headDimension)) &&
           multipleOf128(checkedMultiply<std::int64_t>(g.outputGroups, g.outputRank));
}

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
    deepseekV4::compressedSteps::checkNextPosition(position, state.attention.nextPosition,
                                                   state.attention.positionLimit);
    if (!(state.geometry == g)) refuseCompressedDecode(kind, "has incompatible geometry", false);
    if (state.artifactIdentity != identity) refuseCompressedDecode(kind, "has incompatible artifact identity", false);
}

}  // namespace corvane::v4layers
