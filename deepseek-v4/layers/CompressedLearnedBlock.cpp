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

// Both ways of building a geometry end here, so a Geometry that make or fromFields returns has
// passed compressedGeometryHolds. On failure it throws a configuration error and no geometry comes
// out.
void checkFields(const Geometry& g) {
    if (!v4layers::compressedGeometryHolds(g)) {
        refuseConfigurationCompressedLearnedBlock(
            "compressed learned-block geometry is invalid or cannot use 128x128 block-FP8");
    }
}

// Fixes the block name for the error text, so a caller gives only the two factors and a label for
// the product.
std::int64_t productCompressedLearnedBlock(std::int64_t a, std::int64_t b, const char* label) {
    return v4layers::checkedWidth(a, b, "compressed learned-block", label);
}

}  // namespace

// The config tests come first, because they give a more exact error than the general field check.
// With numberOfHashLayers 3, layers 0, 1 and 2 are refused and layer 3 goes on. The lower bound
// keeps a negative index from being reported as a hash layer.
Geometry Geometry::make(const DeepSeekV4Config& c, std::int64_t layer) {
    if (layer >= 0 && layer < c.numberOfHashLayers) {
        throw DeepSeekV4Error::unsupportedArchitecture("layer " + std::to_string(layer) +
                                                       " uses token-hash routing, not learned routing");
    }
    // Projections holds a single sharedGate, sharedDown and sharedUp, so the step has room for
    // just one shared expert.
    if (c.sharedExpertCount != 1) {
        throw DeepSeekV4Error::unsupportedArchitecture("compressed learned block requires exactly one shared expert");
    }
    Geometry g{v4layers::LayerGeometryFields::of(c, layer),
               DeepSeekV4CausalCompressedAttention::Geometry::fromConfiguration(c, layer)};
    checkFields(g);
    return g;
}

// Takes fields that are already filled in and returns a copy once they hold. There is no config
// here, so the hash-layer and shared-expert tests of make do not run.
Geometry Geometry::fromFields(const Geometry& fields) {
    checkFields(fields);
    return fields;
}

// Every product goes through the checked helper. For example, 64 heads of dimension 128 in 8
// groups give queryWidth 8192 and groupInputWidth 64 / 8 * 128 = 1024. The division is integral,
// so outputGroups must not be zero and should divide the heads evenly.
Widths Geometry::weightElementCounts() const {
    Widths w;
    w.queryWidth = productCompressedLearnedBlock(attention.attentionHeads, attention.headDimension, "attention width");
    w.headDimension = attention.headDimension;
    w.groupInputWidth = productCompressedLearnedBlock(attention.attentionHeads / outputGroups, attention.headDimension,
                                                      "grouped output input");
    w.groupedRank = productCompressedLearnedBlock(outputGroups, outputRank, "grouped output rows");
    w.flatResidualWidth = productCompressedLearnedBlock(hyperConnectionMultiplicity, hiddenSize, "flattened residual");
    // The + 2 below is evaluated before the checked product sees it, and signed overflow is
    // undefined, so the sum needs its own guard. A multiplicity of 4 gives mixWidth 4 * 6 = 24.
    if (hyperConnectionMultiplicity > std::numeric_limits<std::int64_t>::max() - 2) {
        refuseConfigurationCompressedLearnedBlock("compressed learned-block hyper width overflows Int");
    }
    w.mixWidth =
        productCompressedLearnedBlock(hyperConnectionMultiplicity, hyperConnectionMultiplicity + 2, "hyper width");
    return w;
}

void checkResidual(const array& residual, const Geometry& g) {
    if (!v4layers::isResidual(residual, g.hyperConnectionMultiplicity, g.hiddenSize)) {
        refuseConfigurationCompressedLearnedBlock(
            "compressed learned-block residual must be nonempty [sequence, multiplicity, hidden]");
    }
}

// CompressedUnitEntry::run calls this name unqualified and finds it through the namespace of
// State, so a rename, a move or a new argument order would break that lookup for this State.
void checkDecodeState(const array& residual, std::int64_t position, const State& state, const Geometry& g,
                      const std::optional<ArtifactExecutionIdentity>& identity) {
    v4layers::checkCompressedDecodeState(residual, position, state, g, identity, "ratio-128");
}

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
