// The ratio-4 layer's geometry, derived widths and the checks its layer-unit entry points run.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/BlockSteps.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/LayerChecks.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

namespace {

// Takes the message by value and moves it into the error. Because it never returns, a check that
// calls it needs no else branch after it.
[[noreturn]] void refuseConfiguration(std::string message) { throw DeepSeekV4Error::configuration(std::move(message)); }

std::int64_t product(std::int64_t a, std::int64_t b, const char* label) {
    return v4layers::checkedWidth(a, b, "compressed indexed-block", label);
}

}  // namespace

Geometry Geometry::make(const DeepSeekV4Config& c, std::int64_t layer, RoutingKind routingKind) {
    // Hash routing covers the leading layers only: with numberOfHashLayers 3, layers 0, 1 and 2
    // are hash layers and layer 3 is not. A negative layer counts as not hashed, so the token-hash
    // kind is refused here while the learned kind goes on to the later steps.
    const bool hashLayer = layer >= 0 && layer < c.numberOfHashLayers;
    if (routingKind == RoutingKind::learned && hashLayer) {
        throw DeepSeekV4Error::unsupportedArchitecture("layer " + std::to_string(layer) +
                                                       " uses token-hash routing, not learned routing");
    }
    if (routingKind == RoutingKind::tokenHash && !hashLayer) {
        throw DeepSeekV4Error::unsupportedArchitecture("layer " + std::to_string(layer) +
                                                       " does not use token-hash routing");
    }
    // The block holds a single set of shared projections (sharedGate, sharedDown, sharedUp), so a
    // configuration with zero or several shared experts has no place here.
    if (c.sharedExpertCount != 1) {
        throw DeepSeekV4Error::unsupportedArchitecture("compressed indexed block requires exactly one shared expert");
    }
    const auto attention = DeepSeekV4CompressedAttention::Geometry::fromConfiguration(c, layer);
    const Geometry g{v4layers::LayerGeometryFields::of(c, layer), routingKind, attention};
    // Runs on the finished geometry because the rule needs the layer fields, the routing kind and
    // the attention geometry together.
    if (!v4layers::compressedGeometryHolds(g)) {
        refuseConfiguration("compressed indexed-block geometry is invalid or cannot use 128x128 block-FP8");
    }
    return g;
}

Widths Geometry::weightElementCounts() const {
    Widths w;
    const auto& a = attention;
    w.queryWidth = product(a.attentionHeads, a.headDimension, "attention width");
    w.indexWidth = product(a.indexHeads, a.indexHeadDimension, "index width");
    w.compressorWidth = product(a.headDimension, 2, "compressor width");
    w.indexCompressorWidth = product(a.indexHeadDimension, 2, "index compressor width");
    // Each output group takes an equal share of the heads: 8 heads of dimension 16 in 4 groups
    // give (8 / 4) * 16 = 32.
    w.groupInputWidth = product(a.attentionHeads / outputGroups, a.headDimension, "grouped output input");
    w.groupedRank = product(outputGroups, outputRank, "grouped output rows");
    w.flatResidualWidth = product(hyperConnectionMultiplicity, hiddenSize, "flattened residual");
    // product() receives the sum already formed, so the addition needs its own guard: signed
    // overflow is undefined in C++. The largest value let through is max - 2, whose sum is exactly
    // max. A multiplicity of 4 then gives a mix width of 4 * 6 = 24.
    if (hyperConnectionMultiplicity > std::numeric_limits<std::int64_t>::max() - 2) {
        refuseConfiguration("compressed indexed-block hyper width overflows Int");
    }
    w.mixWidth = product(hyperConnectionMultiplicity, hyperConnectionMultiplicity + 2, "hyper width");
    return w;
}

// Callers run this before they read residual.shape(0), which relies on the rank checked here.
tensor::Dtype checkResidual(const tensor::array& residual, const Geometry& g) {
    if (!v4layers::isResidual(residual, g.hyperConnectionMultiplicity, g.hiddenSize)) {
        refuseConfiguration("compressed indexed-block residual must be nonempty [sequence, multiplicity, hidden]");
    }
    return residual.dtype();
}

void checkDecodeState(const tensor::array& residual, std::int64_t position, const State& state, const Geometry& g,
                      const std::optional<ArtifactExecutionIdentity>& identity) {
    v4layers::checkCompressedDecodeState(residual, position, state, g, identity, "ratio-four");
}

// An absent limit passes without a check; only a given one is held against the prompt length and
// the maximum position count.
void checkPositionLimit(std::int64_t promptTokens, std::optional<std::int64_t> positionLimit,
                        std::int64_t maximumPositionCount) {
    if (positionLimit)
        deepseekV4::compressedSteps::checkPositionLimit(*positionLimit, promptTokens, maximumPositionCount);
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
