// The ratio-128 layer's geometry and the checks of its layer-unit entry points.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/BlockSteps.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"
#include "deepseek-v4/layers/LayerChecks.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Dtype.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

namespace {

using tensor::array;

[[noreturn]] void refuseConfigurationCompressedLearnedBlock(std::string message) {
    throw DeepSeekV4Error::configuration(std::move(message));
}

using v4layers::finitePositive;
bool multipleOf128CompressedLearnedBlock(std::optional<std::int64_t> v) { return v && *v % 128 == 0; }

void checkFields(const Geometry& g) {
    const std::int64_t h = g.attention.attentionHeads;
    bool valid = g.layer >= 0 && g.hiddenSize >= 1 && g.hiddenSize % 128 == 0 && g.hyperConnectionMultiplicity >= 1 &&
                 g.hyperConnectionSinkhornIterations >= 1 && finitePositive(g.hyperConnectionEpsilon) &&
                 finitePositive(g.rmsNormEpsilon) && g.queryRank >= 1 && g.queryRank % 128 == 0 &&
                 g.outputGroups >= 1 && h % g.outputGroups == 0 && g.outputRank >= 1 && g.expertCount >= 2 &&
                 g.expertsPerToken >= 1 && g.expertsPerToken < g.expertCount && g.sharedIntermediateSize >= 0 &&
                 g.sharedIntermediateSize % 128 == 0 && finitePositive(g.routingScale) &&
                 std::isfinite(g.swiGLULimit) && g.swiGLULimit >= 0;
    valid = valid &&
            multipleOf128CompressedLearnedBlock(
                checkedMultiply<std::int64_t>(h / g.outputGroups, g.attention.headDimension)) &&
            multipleOf128CompressedLearnedBlock(checkedMultiply<std::int64_t>(g.outputGroups, g.outputRank));
    if (!valid)
        refuseConfigurationCompressedLearnedBlock(
            "compressed learned-block geometry is invalid or cannot use 128x128 block-FP8");
}

std::int64_t productCompressedLearnedBlock(std::int64_t a, std::int64_t b, const char* label) {
    return v4layers::checkedWidth(a, b, "compressed learned-block", label);
}

}  // namespace

Geometry Geometry::make(const DeepSeekV4Config& c, std::int64_t layer) {
    if (layer >= 0 && layer < c.numberOfHashLayers) {
        throw DeepSeekV4Error::unsupportedArchitecture("layer " + std::to_string(layer) +
                                                       " uses token-hash routing, not learned routing");
    }
    if (c.sharedExpertCount != 1) {
        throw DeepSeekV4Error::unsupportedArchitecture("compressed learned block requires exactly one shared expert");
    }
    Geometry g{layer,
               c.hiddenSize,
               c.hyperConnectionMultiplicity,
               c.hyperConnectionSinkhornIterations,
               c.hyperConnectionEpsilon,
               c.rmsNormEpsilon,
               c.queryLowRank,
               c.outputGroups,
               c.outputLowRank,
               DeepSeekV4CausalCompressedAttention::Geometry::fromConfiguration(c, layer),
               c.routedExpertCount,
               c.expertsPerToken,
               c.expertIntermediateSize,
               c.normalizedTopK,
               c.routingScale,
               c.swiGLULimit};
    checkFields(g);
    return g;
}

Geometry Geometry::fromFields(const Geometry& fields) {
    checkFields(fields);
    return fields;
}

Widths Geometry::weightElementCounts() const {
    Widths w;
    w.queryWidth = productCompressedLearnedBlock(attention.attentionHeads, attention.headDimension, "attention width");
    w.headDimension = attention.headDimension;
    w.groupInputWidth = productCompressedLearnedBlock(attention.attentionHeads / outputGroups, attention.headDimension,
                                                      "grouped output input");
    w.groupedRank = productCompressedLearnedBlock(outputGroups, outputRank, "grouped output rows");
    w.flatResidualWidth = productCompressedLearnedBlock(hyperConnectionMultiplicity, hiddenSize, "flattened residual");
    if (hyperConnectionMultiplicity > std::numeric_limits<std::int64_t>::max() - 2) {
        refuseConfigurationCompressedLearnedBlock("compressed learned-block hyper width overflows Int");
    }
    w.mixWidth =
        productCompressedLearnedBlock(hyperConnectionMultiplicity, hyperConnectionMultiplicity + 2, "hyper width");
    return w;
}

DeepSeekV4MoEFFN::Geometry Geometry::feedForward() const { return v4layers::feedForwardOf(*this); }

void checkResidual(const array& residual, const Geometry& g) {
    if (!v4layers::isResidual(residual, g.hyperConnectionMultiplicity, g.hiddenSize)) {
        refuseConfigurationCompressedLearnedBlock(
            "compressed learned-block residual must be nonempty [sequence, multiplicity, hidden]");
    }
}

void checkDecodeState(const array& residual, std::int64_t position, const State& state, const Geometry& g,
                      const std::optional<ArtifactExecutionIdentity>& identity) {
    v4layers::checkCompressedDecodeState(residual, position, state, g, identity, "ratio-128");
}

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
