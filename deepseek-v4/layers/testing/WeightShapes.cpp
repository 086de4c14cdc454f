/*
 * Checks named weights against expected shapes and turns weight matrices into callables that
 * multiply activations by the transposed weight. Rounded products send activations through FP8
 * first, typed ones cast both sides instead, and the grouped output rounds before and after its
 * per-group products.
 */
#include "deepseek-v4/layers/testing/WeightShapes.hpp"

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "tensor/core/Dtype.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::v4layers {

namespace {

using tensor::array;

// The FP8 switch is read on every call, so a projection built earlier follows the setting in force
// when it runs.
array roundFP8(const array& x) {
    return DeepSeekV4FP8ActivationReference::roundTrip(x, 128, nullptr, true, DeepSeekV4Compile::isFP8Enabled());
}

}  // namespace

// An empty list passes. Precision is not compared, so any real floating dtype is accepted.
void requireWeightShapes(const std::vector<WeightShape>& weights, const std::string& floating) {
    for (const WeightShape& weight : weights) {
        if (hasShape(*weight.array, weight.shape) && deepseekV4::isRealFloating(weight.array->dtype())) continue;
        throw DeepSeekV4Error::configuration(std::string(weight.label) + " must be " + floating + " " +
                                             shapeText(weight.shape) + ", got " +
                                             deepseekV4::shapeText(weight.array->shape()) + " " +
                                             std::string(tensor::dtype_name(weight.array->dtype())));
    }
}

WeightProjection roundedProjection(const tensor::array& weight) {
    return [weight](const array& x) { return tensor::matmul(roundFP8(x), tensor::transpose(weight)); };
}

WeightProjection typedProjection(const tensor::array& weight, tensor::Dtype dtype) {
    return [weight, dtype](const array& x) {
        // The weight is cast on each call; the closure keeps it in its own dtype.
        return tensor::matmul(tensor::astype(x, dtype), tensor::transpose(tensor::astype(weight, dtype)));
    };
}

array groupedOutput(const array& x, const array& group, const array& output, std::int64_t groups,
                    std::int64_t inputWidth, std::int64_t rank) {
    using namespace tensor;
    const int g = static_cast<int>(groups);
    const int o = static_cast<int>(rank);
    const array a = roundFP8(reshape(astype(x, float32), {x.shape(0), g, static_cast<int>(inputWidth)}));
    std::vector<array> parts;
    parts.reserve(static_cast<std::size_t>(g));
    for (int i = 0; i < g; ++i) {
        // Squeezes axis 1 only, so a single-token input keeps its leading axis.
        const array slice_i = squeeze(slice(a, {0, i, 0}, {a.shape(0), i + 1, a.shape(2)}), 1);
        // With rank 4, group 1 takes rows 4 to 7.
        const array rows = slice(group, {i * o, 0}, {(i + 1) * o, group.shape(1)});
        parts.push_back(matmul(slice_i, transpose(rows)));
    }
    // Joined in group order to [T, groups × rank], the column count `output` must have.
    const array b = roundFP8(concatenate(parts, -1));
    return matmul(b, transpose(output));
}

}  // namespace corvane::v4layers
