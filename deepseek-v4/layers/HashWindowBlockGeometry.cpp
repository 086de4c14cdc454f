// The hash-window layer's geometry, derived widths and the checks its layer-unit entry points run.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/BlockSteps.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"
#include "deepseek-v4/layers/LayerChecks.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "deepseek-v4/operators/CompressedAttentionSteps.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane::DeepSeekV4HashWindowBlock {

namespace {

[[noreturn]] void refuseConfigurationHashWindowBlockGeometry(std::string message) {
    throw DeepSeekV4Error::configuration(std::move(message));
}
[[noreturn]] void refuseAttentionHashWindowBlockGeometry(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Attention{std::move(message)});
}

using deepseekV4::isFinitePositive;
// An empty value is a product that overflowed, and it counts as a failed check just like a wrong
// multiple.
bool multipleOf128HashWindowBlockGeometry(std::optional<std::int64_t> v) { return v && *v % 128 == 0; }

// The three groups of rules, shared by both ways of building a geometry. Every matrix of the layer
// is block-FP8 with a 128×128 scale grid and every activation is rounded in blocks of 128, so the
// widths those grids cover must be multiples of 128.
void checkGroups(const Geometry& g) {
    // Written as a negated conjunction, so a value that fails any condition is refused.
    if (!(g.hiddenSize >= 1 && g.hiddenSize % 128 == 0 && g.hyperConnectionMultiplicity >= 1 &&
          g.hyperConnectionSinkhornIterations >= 1 && isFinitePositive(g.hyperConnectionEpsilon) &&
          isFinitePositive(g.rmsNormEpsilon))) {
        refuseConfigurationHashWindowBlockGeometry("hash-window hidden and hyper-connection geometry is invalid");
    }
    // The rotary part r is cut out of the head width D, so it cannot exceed D, and it must be even
    // because a rotary turn works on pairs. It also has to equal the dimension the rotary
    // parameters were built for. D = 512 with r = 64 passes the width rules: the remaining 448 is
    // 7 * 64.
    const std::int64_t h = g.attentionHeads, D = g.headDimension, r = g.ropeDimension;
    bool attention = h >= 1 && D >= 1 && r >= 1 && D >= r && r % 2 == 0 && (D - r) % 64 == 0 && g.queryRank >= 1 &&
                     g.queryRank % 128 == 0 && g.outputGroups >= 1 && g.outputRank >= 1 && g.slidingWindow >= 1 &&
                     g.maximumPositionCount >= 1 && r == g.rotary.dimension;
    // Kept behind the first group of tests, because the && stops a zero outputGroups from reaching
    // the modulo and the division. With 64 heads of width 512 in 8 groups, one group's input is 8
    // * 512 = 4096, a multiple of 128.
    attention = attention && h % g.outputGroups == 0 &&
                multipleOf128HashWindowBlockGeometry(checkedMultiply<std::int64_t>(h / g.outputGroups, D)) &&
                multipleOf128HashWindowBlockGeometry(checkedMultiply<std::int64_t>(g.outputGroups, g.outputRank));
    if (!attention) refuseConfigurationHashWindowBlockGeometry("hash-window attention geometry is invalid");
    // expertsPerToken must stay strictly below expertCount, so a layer that routes each token to
    // all its experts is refused. A swiGLULimit of 0 is allowed.
    if (!(g.expertCount > 1 && g.expertsPerToken > 0 && g.expertsPerToken < g.expertCount &&
          g.sharedIntermediateSize > 0 && g.sharedIntermediateSize % 128 == 0 && isFinitePositive(g.routingScale) &&
          std::isfinite(g.swiGLULimit) && g.swiGLULimit >= 0)) {
        refuseConfigurationHashWindowBlockGeometry("hash-window expert geometry is invalid");
    }
}

}  // namespace

// Builds the geometry from the model config. Layers that belong to another kind are refused as
// unsupported architecture before any field is read into a geometry; bad numbers in a layer of the
// right kind come out of checkGroups as configuration errors instead.
Geometry Geometry::make(const DeepSeekV4Config& c, std::int64_t layer) {
    if (layer < 0 || layer >= c.numberOfHashLayers) {
        throw DeepSeekV4Error::unsupportedArchitecture("layer " + std::to_string(layer) +
                                                       " does not use token-hash routing");
    }
    const std::int64_t ratio = c.compressionRatio(layer);
    if (ratio != 0) {
        throw DeepSeekV4Error::unsupportedArchitecture("layer " + std::to_string(layer) + " uses compression ratio " +
                                                       std::to_string(ratio) + ", not the hash-window path");
    }
    if (c.numberOfKeyValueHeads != 1) {
        throw DeepSeekV4Error::unsupportedArchitecture("hash-window attention requires one shared KV head");
    }
    if (c.sharedExpertCount != 1) {
        throw DeepSeekV4Error::unsupportedArchitecture("hash-window composition implements exactly one shared expert");
    }
    // The layer's own rotary: the model's base, no long-context correction.
    const std::int64_t r = c.ropeHeadDimension;
    DeepSeekV4RotaryParameters rotary =
        DeepSeekV4RotaryParameters::make(r, 0, static_cast<double>(c.ropeTheta), static_cast<double>(c.ropeFactor),
                                         static_cast<double>(c.ropeBetaFast), static_cast<double>(c.ropeBetaSlow));
    // The initializer is positional, so its order must follow the order of Geometry's fields;
    // several neighbours share an integer type, and a swap would still compile.
    Geometry g{v4layers::LayerGeometryFields::of(c, layer),
               c.numberOfAttentionHeads,
               c.attentionHeadDimension,
               r,
               c.slidingWindow,
               c.maximumPositionCount,
               std::move(rotary)};
    checkGroups(g);
    return g;
}

// Applies the same numeric rules to fields filled in by hand. Without a config it can only refuse
// a negative layer; it cannot tell whether the layer lies among the hash layers.
Geometry Geometry::fromFields(const Geometry& fields) {
    if (fields.layer < 0) refuseConfigurationHashWindowBlockGeometry("hash-window layer cannot be negative");
    checkGroups(fields);
    return fields;
}

// Derives the widths that the weights are sized by. Expects a checked geometry, since it divides
// by outputGroups. With hidden size 4096 and multiplicity 4, the flat width is 16384 and the mix
// count is 4 * 6 = 24.
Widths Geometry::weightElementCounts() const {
    const std::int64_t m = hyperConnectionMultiplicity;
    const auto overflow = [] {
        refuseConfigurationHashWindowBlockGeometry("hash-window weight geometry overflows Int");
    };
    // m + 2 is evaluated before checkedMultiply sees it, so its own overflow has to be ruled out
    // here.
    if (m > std::numeric_limits<std::int64_t>::max() - 2) overflow();
    const auto query = checkedMultiply<std::int64_t>(attentionHeads, headDimension);
    const auto groupInput = checkedMultiply<std::int64_t>(attentionHeads / outputGroups, headDimension);
    const auto groupedRank = checkedMultiply<std::int64_t>(outputGroups, outputRank);
    const auto flat = checkedMultiply<std::int64_t>(hiddenSize, m);
    const auto mix = checkedMultiply<std::int64_t>(m, m + 2);
    // overflow() throws, so the dereferences below run only when all five products exist.
    if (!query || !groupInput || !groupedRank || !flat || !mix) overflow();
    return {*query, *groupInput, *groupedRank, *flat, *mix};
}

void checkResidual(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds, const Geometry& g) {
    // The shape test runs first, so shape(0) is read only on a residual that has passed it.
    if (!v4layers::isResidual(residual, g.hyperConnectionMultiplicity, g.hiddenSize) ||
        static_cast<std::int64_t>(tokenIds.size()) != residual.shape(0)) {
        refuseConfigurationHashWindowBlockGeometry(
            "hash-window residual must be nonempty [sequence, multiplicity, hidden] with one token id per row");
    }
}

// Decides whether a saved state may continue at this position. The row count is tested first, then
// the position against the state's next position and limit, and last the state itself.
void checkDecodePosition(const tensor::array& residual, std::int64_t position, const State& state, const Geometry& g,
                         const std::optional<ArtifactExecutionIdentity>& identity) {
    if (residual.ndim() < 1 || residual.shape(0) != 1) {
        refuseConfigurationHashWindowBlockGeometry(
            "incremental hash-window execution accepts exactly one residual row");
    }
    deepseekV4::compressedSteps::checkNextPosition(position, state.nextPosition, state.positionLimit);
    // The state must come from an equal geometry and the same artifact identity, because its rows
    // were computed with that layer's weights. The window must hold exactly slidingWindow rows,
    // since decode addresses it by position modulo that size.
    const bool compatible = state.positionLimit <= g.maximumPositionCount && state.geometry == g &&
                            state.artifactIdentity == identity &&
                            v4layers::hasShape(state.windowKeyValues, {g.slidingWindow, g.headDimension}) &&
                            deepseekV4::isRealFloating(state.windowKeyValues.dtype());
    if (!compatible)
        refuseAttentionHashWindowBlockGeometry(
            "hash-window decode state has incompatible geometry or artifact identity");
}

}  // namespace corvane::DeepSeekV4HashWindowBlock
