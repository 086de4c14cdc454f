/*
 * Packs the cache-free parts of a one-token attention pass into functions that run through the
 * step's stage call. Each part gathers its arrays in a fixed input list, and its function reads
 * them back by index and captures only plain numbers. The caller runs project before the window
 * and compressed rows are read, and output on the attended heads afterwards.
 */
#include "deepseek-v41/operators/DeepSeekV41AttentionStages.hpp"

#include <string>
#include <vector>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "deepseek-v41/operators/DeepSeekV41Rotary.hpp"
#include "deepseek-v41/operators/DeepSeekV41SparseAttention.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41AttentionStages {

namespace {

using tensor::array;

// Tells whether a weight's scale blocks have the size the FP8 linear operator requires. project
// tests its three weights with this before it builds any input.
bool onGrid(const BlockFP8Weights& w) {
    return w.scaleBlockRows() == DeepSeekV41FP8Linear::requiredScaleBlockRows &&
           w.scaleBlockColumns() == DeepSeekV41FP8Linear::requiredScaleBlockColumns;
}

// DeepSeekV41FP8Linear::apply over a weight's codes (as words) and expanded scales.
array storedLinear(const array& x, const array& codes, const array& scales) {
    // Takes codes and expanded scales as separate arrays, so a stage function can work from its
    // input list without holding a BlockFP8Weights object.
    return DeepSeekV4BlockFP8LinearReference::applyStored(x, codes, scales, DeepSeekV41FP8Linear::activationBlock);
}

}  // namespace

// Checks the shapes, works out the angles for the position, then hands one function with its
// thirteen inputs to the step. The function computes the query latent, the rotated queries and the
// quantised key-value row.
std::optional<Projected> project(OneTokenStep& step, const array& x, const DeepSeekV41AttentionGeometry& geometry,
                                 const DeepSeekV41AttentionWeights& weights, const DeepSeekV41RotaryTable& table,
                                 std::int64_t position) {
    // These tests come before any stage work, so that a misfit returns nothing and the caller can
    // fall back. The one on queryUp's outputs guards the reshape below: 8 heads of 64 need exactly
    // 512 outputs.
    const bool fits = onGrid(weights.queryDown) && onGrid(weights.queryUp) && onGrid(weights.keyValue) &&
                      x.ndim() == 2 && x.shape(0) == 1 && x.shape(1) == weights.queryDown.inFeatures() &&
                      x.shape(1) == weights.keyValue.inFeatures() &&
                      weights.queryUp.inFeatures() == weights.queryDown.outFeatures() &&
                      weights.queryUp.outFeatures() == geometry.heads * geometry.headDimension &&
                      tensor::is_floating_point(x.dtype());
    if (!fits) return std::nullopt;
    // Two sets of angles for the same position, because the last argument is the rank of the array
    // to be rotated: 3 for queries [1, H, D] and 2 for the key-value row [1, D].
    const DeepSeekV41Rotary::Angles queryAngles = DeepSeekV41Rotary::angles({position}, table, false, 3);
    const DeepSeekV41Rotary::Angles rowAngles = DeepSeekV41Rotary::angles({position}, table, false, 2);
    // The order is a contract with the function below, which reads by number: 0 is x, 1 to 3 the
    // query down-projection and its norm, 4 and 5 the query up-projection, 6 to 8 the key-value
    // projection and its norm, 9 to 12 the angles. An entry inserted in the middle shifts all
    // later numbers.
    const std::vector<array> inputs{x,
                                    weights.queryDown.packed(),
                                    weights.queryDown.expandedScales(),
                                    weights.queryNorm,
                                    weights.queryUp.packed(),
                                    weights.queryUp.expandedScales(),
                                    weights.keyValue.packed(),
                                    weights.keyValue.expandedScales(),
                                    weights.keyValueNorm,
                                    queryAngles.cosine,
                                    queryAngles.sine,
                                    rowAngles.cosine,
                                    rowAngles.sine};
    const int heads = static_cast<int>(geometry.heads);
    const int width = static_cast<int>(geometry.headDimension);
    const float eps = geometry.normEpsilon;
    const std::int64_t rotated = table.dimension;
    // Only plain numbers are captured, by value. The position must not be among them: it changes
    // with each token and reaches the function through the angle inputs.
    const auto fun = [heads, width, eps, rotated](const std::vector<array>& in) {
        const array qr = DeepSeekV41RMSNorm::apply(storedLinear(in[0], in[1], in[2]), in[3], eps);
        array q = tensor::reshape(storedLinear(qr, in[4], in[5]), {1, heads, width});
        q = DeepSeekV41Rotary::applyTrailing(q, DeepSeekV41Rotary::Angles{in[9], in[10]}, rotated);
        array kv = DeepSeekV41RMSNorm::apply(storedLinear(in[0], in[6], in[7]), in[8], eps);
        kv = DeepSeekV41Rotary::applyTrailing(kv, DeepSeekV41Rotary::Angles{in[11], in[12]}, rotated);
        // The order matches the fields of Projected, which is filled by position below.
        return std::vector<array>{qr, q, DeepSeekV41FP8Linear::quantizeActivation(kv)};
    };
    const std::vector<array> out = step.stage("v41.attention.project", fun, inputs);
    return Projected{out[0], out[1], out[2]};
}

array output(OneTokenStep& step, const array& attended, const DeepSeekV41AttentionGeometry& geometry,
             const DeepSeekV41AttentionWeights& weights, const DeepSeekV41RotaryTable& table, std::int64_t position) {
    DeepSeekV41GroupedOutput::check(attended, weights.outputDown, weights.outputUp, geometry.outputGroups);
    // The inverse flag yields angles that undo the query rotation at the same position, and the
    // rank follows the attended array.
    const DeepSeekV41Rotary::Angles back = DeepSeekV41Rotary::angles({position}, table, true, attended.ndim());
    const std::vector<array> inputs{attended,
                                    back.cosine,
                                    back.sine,
                                    weights.outputDown,
                                    weights.outputUp.packed(),
                                    weights.outputUp.expandedScales()};
    const std::int64_t groups = geometry.outputGroups;
    const std::int64_t rotated = table.dimension;
    const auto fun = [groups, rotated](const std::vector<array>& in) {
        // The cast comes before the rotation, as in the ordinary pass; swapping the two could
        // change the rounding and so the values.
        const array unrotated = DeepSeekV41Rotary::applyTrailing(tensor::astype(in[0], tensor::bfloat16),
                                                                 DeepSeekV41Rotary::Angles{in[1], in[2]}, rotated);
        return std::vector<array>{DeepSeekV41GroupedOutput::projectStored(unrotated, in[3], in[4], in[5], groups)};
    };
    // The group count is captured by the function and is not an input, so it is part of the stage
    // name: 8 groups run as v41.attention.output.8, apart from a stage with another count.
    return step.stage("v41.attention.output." + std::to_string(groups), fun, inputs).front();
}

}  // namespace corvane::DeepSeekV41AttentionStages
