#include "qwen4/model/Qwen4RoutedStep.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>

#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/model/Qwen4SiluGatedLanes.hpp"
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

// x and the routing weights as float32 rows, after the refusals of a block that does not match
// `tokens` positions of `k` choices.
struct StepInputs {
    tensor::array x = tensor::array(0.0f);
    tensor::array weights = tensor::array(0.0f);
};

StepInputs stepInputs(const tensor::array& x, const Qwen4Router::Selection& selection, std::int64_t tokens,
                      std::int64_t k) {
    using namespace tensor;
    const bool fits = x.ndim() == 2 && x.shape(0) == tokens && selection.weights.ndim() == 2 &&
                      selection.weights.shape(0) == tokens && selection.weights.shape(1) == k;
    if (!fits || !isStepType(x.dtype()) || !isStepType(selection.weights.dtype())) {
        qwen4ops::refuse("routed step: x " + qwen4ops::shapeList(x.shape()) + ", weights " +
                         qwen4ops::shapeList(selection.weights.shape()) + " for " + std::to_string(tokens) +
                         " tokens of " + std::to_string(k) + " choices");
    }
    StepInputs inputs{contiguous(astype(x, float32)), contiguous(astype(selection.weights, float32))};
    eval({inputs.x, inputs.weights});
    return inputs;
}

// The SiLU gate between the gate and up products and the down products, in the type a quantized
// product gives for input `act`: x's, promoted with the bfloat16 scales.
RoutedExpertStep::Activation siluGate(tensor::Dtype act) {
    return [inner = productType(act)](const RoutedExpertStep::ActivationRows& rows) {
        Qwen4RoutedStep::siluGatedValues(inner, rows.gate, rows.up, rows.out, rows.values());
    };
}

// The sums over the routing `step` took (in runs when given), each rounded to x's type, held in
// float32 (evaluated).
tensor::array routedRows(RoutedExpertStep& step, RoutedExpertTiles& tiles, std::int64_t layer, const tensor::array& x,
                         const Qwen4Router::Selection& selection, const std::vector<std::vector<std::int64_t>>* runs,
                         bool readAllFirst) {
    using namespace tensor;
    const Dtype act = x.dtype();
    const StepInputs inputs = stepInputs(x, selection, step.tokens(), step.choices());
    const ExpertTileFormat w1 = tiles.tileFormat(layer, ExpertProjection::w1);
    const ExpertTileFormat w3 = tiles.tileFormat(layer, ExpertProjection::w3);
    const ExpertTileFormat w2 = tiles.tileFormat(layer, ExpertProjection::w2);
    if (w1.inFeatures != x.shape(1) || w3.inFeatures != w1.inFeatures ||
        w3.outFeaturesPerExpert() != w1.outFeaturesPerExpert() || w2.inFeatures != w1.outFeaturesPerExpert()) {
        qwen4ops::refuse("routed step: layer " + std::to_string(layer) + "'s expert projections do not chain over x " +
                         qwen4ops::shapeList(x.shape()));
    }
    const auto tokens = static_cast<std::size_t>(step.tokens());
    const auto width = static_cast<std::size_t>(w2.outFeaturesPerExpert());
    const auto values = checkedMultiply(tokens, width);
    if (!values) throw std::bad_alloc();
    // Each down row in its type, times its weight in the promoted type; the step sums them over the
    // choices in the library's order, then the sums take the promoted type and x's.
    const Dtype downType = productType(productType(act));
    const Dtype weighted = promote_types(downType, selection.weights.dtype());
    const float* weights = inputs.weights.data<float>();
    const RoutedExpertStep::DownRowsFinish weightRows = [&](const RoutedExpertStep::DownRows& rows) {
        for (std::size_t i = 0; i < rows.places.size(); ++i) {
            const float weight = weights[rows.places[i]];
            float* row = rows.values + i * rows.width;
            for (std::size_t j = 0; j < rows.width; ++j) row[j] = rounded(weighted, rounded(downType, row[j]) * weight);
        }
    };
    auto output = std::make_unique_for_overwrite<float[]>(std::max<std::size_t>(1, *values));
    if (runs != nullptr) {
        step.runInRuns(tiles, layer, *runs, readAllFirst, inputs.x.data<float>(), nullptr, output.get(), siluGate(act),
                       {}, weightRows);
    } else {
        step.run(tiles, layer, inputs.x.data<float>(), nullptr, output.get(), siluGate(act), {}, weightRows);
    }
    if (weighted != float32 || act != float32) {
        float* sums = output.get();
        parallel_for(*values, qwen4RoutedSumGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) sums[i] = rounded(act, rounded(weighted, sums[i]));
        });
    }
    // The sums become the array as they are, without a copy.
    return array(output.release(), {static_cast<int>(tokens), static_cast<int>(width)}, float32,
                 [](void* data) { delete[] static_cast<float*>(data); });
}

}  // namespace

void Qwen4RoutedStep::siluGatedValues(tensor::Dtype dtype, const float* gate, const float* up, float* out,
                                      std::size_t count) {
    if (dtype == tensor::float32 || dtype == tensor::bfloat16) {
        qwen4SiluGatedLanes(dtype == tensor::bfloat16, gate, up, out, count);
        return;
    }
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
    return routedRows(step, tiles, layer, x, selection, nullptr, false);
}

tensor::array Qwen4RoutedStep::finishInRuns(Qwen4ExpertTiles& tiles, std::int64_t layer, const tensor::array& x,
                                            const Qwen4Router::Selection& selection,
                                            const std::vector<std::vector<std::int64_t>>& runs, bool readAllFirst) {
    // The block's own step: its rows go back when the call returns.
    RoutedExpertStep step;
    try {
        step.route(selection.ids);
    } catch (const std::invalid_argument& error) {
        qwen4ops::refuse(std::string("routed step: ") + error.what());
    }
    tensor::array rows = tensor::array(0.0f);
    try {
        rows = routedRows(step, tiles, layer, x, selection, &runs, readAllFirst);
    } catch (...) {
        tiles.dropPending();
        throw;
    }
    return x.dtype() == tensor::float32 ? rows : tensor::astype(rows, x.dtype());
}

}  // namespace corvane
