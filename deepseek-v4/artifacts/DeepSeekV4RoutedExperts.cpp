/*
 * Runs one layer's routed experts over a batch of token rows, using expert tiles supplied by the
 * caller. Arguments and tile shapes are checked before the step is touched; the step is then
 * routed, prefetched and run in that order, writing straight into the result's buffer. Refusals
 * raised here use DeepSeekV4Error's Experts case.
 */
#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/RoutedExpertArguments.hpp"
#include "deepseek-arithmetic/RoutedSwiGLURows.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane::DeepSeekV4RoutedExperts {

namespace {

[[noreturn]] void refuseRoutedExperts(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Experts{std::move(message)});
}

}  // namespace

std::int64_t checkedRoutes(const tensor::array& input, const ExpertSelection& expertIDs,
                           const tensor::array& routingWeights, float swiGLULimit) {
    // The shared checker reports through this callback, which throws, so its refusals carry this
    // module's error type.
    return deepseekV4::checkedRoutedArguments(input, expertIDs, routingWeights, swiGLULimit, {"hidden", "expert"},
                                              [](std::string message) { refuseRoutedExperts(std::move(message)); });
}

tensor::array applyStep(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                        const tensor::array& routingWeights, RoutedExpertTiles& tiles, RoutedExpertStep& step,
                        float swiGLULimit) {
    using namespace tensor;
    checkedRoutes(input, expertIDs, routingWeights, swiGLULimit);
    const bool bfloat16Input = input.dtype() == bfloat16;
    if (!bfloat16Input && input.dtype() != float32) {
        refuseRoutedExperts("the tiled routed experts take bfloat16 or float32 rows, got " +
                            std::string(dtype_name(input.dtype())));
    }
    const std::int64_t tokens = input.shape(0);
    const std::int64_t hidden = input.shape(1);
    const ExpertTileFormat w1 = tiles.tileFormat(layer, ExpertProjection::w1);
    const ExpertTileFormat w3 = tiles.tileFormat(layer, ExpertProjection::w3);
    const ExpertTileFormat w2 = tiles.tileFormat(layer, ExpertProjection::w2);
    // w1 and w3 must both map hidden to one inner width and w2 must map it back: with hidden 8, 8
    // to 16 twice and then 16 to 8 passes.
    if (w1.inFeatures != hidden || w3.inFeatures != hidden || w3.outFeaturesPerExpert() != w1.outFeaturesPerExpert() ||
        w2.inFeatures != w1.outFeaturesPerExpert() || w2.outFeaturesPerExpert() != hidden) {
        refuseRoutedExperts("layer " + std::to_string(layer) + "'s expert projections do not chain over [" +
                            std::to_string(tokens) + ", " + std::to_string(hidden) + "] rows");
    }
    step.route(expertIDs);
    step.prefetch(tiles, layer);
    array x = contiguous(astype(input, float32));
    array weights = contiguous(astype(routingWeights, float32));
    // Evaluation has to come before the data<float>() calls below, which need real, contiguous
    // float32 storage. Both arrays stay in scope until the run ends, keeping those pointers valid.
    eval({x, weights});
    // Each route's row times its weight before the down projection, as the array expression does,
    // then rounded to the input's type as its cast does: the sum is over the down rows themselves.
    RoutedSwiGLURows::Rows shape;
    shape.swiGLULimit = swiGLULimit;
    shape.bfloat16 = bfloat16Input;
    shape.bfloat16Products = false;
    shape.referenceFP8 = false;
    const RoutedExpertStep::Activation activation = RoutedSwiGLURows::stepActivation(weights.data<float>(), shape);
    // The buffer starts uninitialised and is filled by step.run. The result array owns it through
    // the deleter, so it is also freed if the run throws. Rows come back as float32 even for
    // bfloat16 input.
    auto* values = new float[static_cast<std::size_t>(tokens) * static_cast<std::size_t>(hidden)];
    array result(values, {static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(hidden)}, float32,
                 [](void* data) { delete[] static_cast<float*>(data); });
    step.run(tiles, layer, x.data<float>(), nullptr, values, activation);
    return result;
}

}  // namespace corvane::DeepSeekV4RoutedExperts
