#include "qwen4/model/Qwen4RoutedStep.hpp"

#include <cmath>
#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/core/Half.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {

namespace {

// Values per task of the weighted sums.
constexpr std::size_t qwen4RoutedSumGrain = std::size_t{1} << 14;

// Routed experts' scales and biases are bfloat16: a product's result type with input `x`.
tensor::Dtype productType(tensor::Dtype x) { return tensor::promote_types(x, tensor::bfloat16); }

// v rounded to `dtype` (float32, bfloat16 or float16) and widened back.
float rounded(tensor::Dtype dtype, float v) {
    if (dtype == tensor::bfloat16) return tensor::bfloat_bits_to_float(tensor::float_to_bfloat_bits(v));
    if (dtype == tensor::float16) return tensor::half_bits_to_float(tensor::float_to_half_bits(v));
    return v;
}

bool isStepType(tensor::Dtype dtype) {
    return dtype == tensor::float32 || dtype == tensor::bfloat16 || dtype == tensor::float16;
}

}  // namespace

void Qwen4RoutedStep::siluGatedValues(tensor::Dtype dtype, const float* gate, const float* up, float* out,
                                      std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float g = rounded(dtype, gate[i]);
        const float sigmoid = rounded(dtype, 1.0f / (1.0f + std::exp(-g)));
        const float silu = rounded(dtype, g * sigmoid);
        out[i] = rounded(dtype, silu * rounded(dtype, up[i]));
    }
}

void Qwen4RoutedStep::begin(RoutedExpertStep& step, RoutedExpertTiles& tiles, std::int64_t layer,
                            const Qwen4Router::Selection& selection) {
    step.route(selection.ids);
    step.prefetch(tiles, layer);
}

tensor::array Qwen4RoutedStep::finish(RoutedExpertStep& step, RoutedExpertTiles& tiles, std::int64_t layer,
                                      const tensor::array& x, const Qwen4Router::Selection& selection) {
    const tensor::array rows = finishRows(step, tiles, layer, x, selection);
    return x.dtype() == tensor::float32 ? rows : tensor::astype(rows, x.dtype());
}

tensor::array Qwen4RoutedStep::finishRows(RoutedExpertStep& step, RoutedExpertTiles& tiles, std::int64_t layer,
                                          const tensor::array& x, const Qwen4Router::Selection& selection) {
    using namespace tensor;
    const Dtype act = x.dtype();
    const Dtype weightType = selection.weights.dtype();
    const bool fits = x.ndim() == 2 && x.shape(0) == step.tokens() && selection.weights.ndim() == 2 &&
                      selection.weights.shape(0) == step.tokens() && selection.weights.shape(1) == step.choices();
    if (!fits || !isStepType(act) || !isStepType(weightType)) {
        qwen4ops::refuse("routed step: x " + qwen4ops::shapeList(x.shape()) + ", weights " +
                         qwen4ops::shapeList(selection.weights.shape()) + " for " + std::to_string(step.tokens()) +
                         " tokens of " + std::to_string(step.choices()) + " choices");
    }
    const array xs = contiguous(astype(x, float32));
    const array ws = contiguous(astype(selection.weights, float32));
    eval({xs, ws});
    const auto tokens = static_cast<std::size_t>(step.tokens());
    const auto k = static_cast<std::size_t>(step.choices());
    const ExpertTileFormat down = tiles.tileFormat(layer, ExpertProjection::w2);
    const auto width = static_cast<std::size_t>(down.outFeaturesPerExpert());
    down_.resize(tokens * k * width);
    summed_.resize(tokens * width);

    // The gate and up products, their SiLU gate and the down products take the type a quantized
    // product gives for its input: x's, promoted with the bfloat16 scales.
    const Dtype inner = productType(act);
    const Dtype downType = productType(inner);
    RoutedExpertIntermediates keep;
    keep.down = down_.data();
    step.run(
        tiles, layer, xs.data<float>(), ws.data<float>(), summed_.data(),
        [inner](const float* gate, const float* up, float* out, std::size_t count) {
            siluGatedValues(inner, gate, up, out, count);
        },
        keep);

    // The weighted sum of the array expression: each down row in its type, times its weight in
    // the promoted type, summed over the choices in the library's order, then x's type.
    const Dtype weighted = promote_types(downType, weightType);
    const float* weights = ws.data<float>();
    products_.resize(tokens * k * width);
    output_.resize(tokens * width);
    parallel_for(tokens * width, qwen4RoutedSumGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t t = i / width;
            const std::size_t j = i % width;
            float* column = products_.data() + t * k * width + j;
            for (std::size_t c = 0; c < k; ++c) {
                const float value = rounded(downType, down_[(t * k + c) * width + j]);
                column[c * width] = rounded(weighted, value * weights[t * k + c]);
            }
            output_[i] = rounded(act, rounded(weighted, RoutedExpertStep::fixedOrderSum(column, k, width)));
        }
    });
    return array(output_.data(), {static_cast<int>(tokens), static_cast<int>(width)});
}

}  // namespace corvane
