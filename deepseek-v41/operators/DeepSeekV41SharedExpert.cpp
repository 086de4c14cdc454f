/*
 * Checks and runs the shared expert's SwiGLU. `forward` validates the shapes, the limit and the
 * scale grids, wraps the three weights as products and passes them to `swiGLU`, which holds the
 * arithmetic and does no checks of its own. Callers that bring their own products must therefore
 * have validated them first.
 */
#include "deepseek-v41/operators/DeepSeekV41SharedExpert.hpp"

#include <cmath>
#include <string>

#include "deepseek-arithmetic/ClippedSwiGLU.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {

namespace DeepSeekV41SharedExpert {

namespace {

using tensor::array;

[[noreturn]] void refuseMoE(std::string message) {
    throw DeepSeekV41Error(DeepSeekV41Error::Experts{"shared expert: " + std::move(message)});
}

std::string extent(const BlockFP8Weights& w) {
    return std::to_string(w.outFeatures()) + "x" + std::to_string(w.inFeatures());
}

// A wrong grid is reported as an unsupported architecture, unlike the shape and limit refusals,
// which are expert errors.
void checkGrid(const BlockFP8Weights& weight) {
    if (weight.scaleBlockRows() != scaleGridSize || weight.scaleBlockColumns() != scaleGridSize)
        throw DeepSeekV41Error::unsupportedArchitecture(
            "shared expert weights must use a " + std::to_string(scaleGridSize) + "x" + std::to_string(scaleGridSize) +
            " scale grid; got " + std::to_string(weight.scaleBlockRows()) + "x" +
            std::to_string(weight.scaleBlockColumns()));
}

}  // namespace

array forward(const array& hidden, const BlockFP8Weights& w1, const BlockFP8Weights& w2, const BlockFP8Weights& w3,
              DeepSeekV41ExpertActivation activation, bool validateFiniteness, float swiGLULimit) {
    using namespace tensor;
    if (hidden.ndim() != 2 || hidden.shape(0) < 1 || hidden.shape(1) < 1)
        refuseMoE("input must be a non-empty [tokens, dim] matrix, got " + deepseekV4::shapeText(hidden.shape()));
    const std::int64_t dim = hidden.shape(1);
    // w1 and w3 must agree in both extents because their outputs are combined element by element;
    // w2 maps the inner width back. For dim 8 and inner width 16, w1 and w3 are 16x8 and w2 is
    // 8x16.
    if (w1.inFeatures() != dim || w3.inFeatures() != dim || w1.outFeatures() != w3.outFeatures() ||
        w2.inFeatures() != w1.outFeatures() || w2.outFeatures() != dim)
        refuseMoE("w1 " + extent(w1) + ", w2 " + extent(w2) + " and w3 " + extent(w3) + " do not compose over a " +
                  std::to_string(dim) + "-wide hidden state");
    if (!std::isfinite(swiGLULimit) || swiGLULimit < 0) refuseMoE("SwiGLU limit must be finite and nonnegative");
    checkGrid(w1);
    checkGrid(w3);
    checkGrid(w2);
    // Each product holds its weight by reference. That works because the weights are `forward`'s
    // own arguments and outlive the `swiGLU` call; a product kept beyond that call could dangle.
    const auto product = [](const BlockFP8Weights& w) { return [&w](const array& x) { return w.matmul(x); }; };
    return swiGLU(hidden, product(w1), product(w2), product(w3), activation, validateFiniteness, swiGLULimit);
}

array swiGLU(const array& hidden, const Product& w1, const Product& w2, const Product& w3,
             DeepSeekV41ExpertActivation activation, bool validateFiniteness, float swiGLULimit) {
    using namespace tensor;
    // The gate and up projections read the same activation: round it once for both.
    const array input = DeepSeekV41ExpertActivations::apply(hidden, validateFiniteness, nullptr, activation);
    // The SwiGLU result returns to the input's dtype before the second round trip, so w2's
    // activation is rounded from values of that type. Moving the cast after the round trip could
    // change the bits w2 receives.
    const array h = astype(clippedSwiGLU(w1(input), w3(input), swiGLULimit), hidden.dtype());
    return astype(w2(DeepSeekV41ExpertActivations::apply(h, validateFiniteness, nullptr, activation)), float32);
}

}  // namespace DeepSeekV41SharedExpert

}  // namespace corvane
