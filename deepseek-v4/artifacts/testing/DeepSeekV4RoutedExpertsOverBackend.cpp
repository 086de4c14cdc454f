/*
 * Computes the routed feed-forward in two rounds of backend calls. The first runs w1 and w3 with
 * all routes of a token in one row; the results are clipped, combined and weighted. The second
 * runs w2 with one row per token and route, and its output is folded back and summed over the
 * routes. Backend shapes are checked after each round, before later steps index or reshape by
 * them.
 */
#include "deepseek-v4/artifacts/testing/DeepSeekV4RoutedExpertsOverBackend.hpp"

#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/tensor.hpp"

namespace corvane::DeepSeekV4RoutedExperts {

namespace {

[[noreturn]] void refuseBackendOutput(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Experts{std::move(message)});
}

}  // namespace

tensor::array apply(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                    const tensor::array& routingWeights, RoutedExpertBackend& backend, float swiGLULimit) {
    using namespace tensor;
    const std::int64_t routes = checkedRoutes(input, expertIDs, routingWeights, swiGLULimit);
    const std::int64_t tokens = input.shape(0);
    const std::int64_t hidden = input.shape(1);
    const std::int64_t work = tokens * routes;
    backend.prefetch(layer, {ExpertProjection::w1, ExpertProjection::w2, ExpertProjection::w3}, expertIDs);
    array gate = astype(backend.runProjection(input, layer, ExpertProjection::w1, expertIDs), float32);
    array up = astype(backend.runProjection(input, layer, ExpertProjection::w3, expertIDs), float32);
    // ndim is tested first, so the shape lookups after it have an axis to read.
    if (gate.ndim() != 3 || gate.shape(0) != tokens || gate.shape(1) != routes || up.shape() != gate.shape() ||
        gate.shape(2) <= 0) {
        refuseBackendOutput("w1/w3 gather output must be matching [tokens, routes, intermediate] tensors");
    }
    const std::int32_t intermediate = gate.shape(2);
    if (swiGLULimit > 0) {
        const array limit(swiGLULimit);
        const array negativeLimit(-swiGLULimit);
        // The gate is capped from above only, while up is held on both sides. With a limit of 2, a
        // gate of -5 stays -5 and an up of -5 becomes -2.
        gate = minimum(gate, limit);
        up = minimum(maximum(up, negativeLimit), limit);
    }
    const array weights = expand_dims(astype(routingWeights, float32), -1);
    // The weights enter before w2, which leaves a plain sum for the end. The product is formed in
    // float32 and cast to the input's type last.
    const array activated = astype(multiply(multiply(multiply(gate, sigmoid(gate)), up), weights), input.dtype());
    const array flat = reshape(activated, {static_cast<std::int32_t>(work), intermediate});
    ExpertSelection single;
    single.reserve(static_cast<std::size_t>(work));
    // Must follow the row order of the reshape above: token t and route r land in row t * routes +
    // r. Ids {{5, 7}, {1, 5}} become {{5}, {7}, {1}, {5}}, with repeats kept.
    for (const auto& row : expertIDs) {
        for (const std::int64_t expert : row) {
            single.push_back({expert});
        }
    }
    const array down = backend.runProjection(flat, layer, ExpertProjection::w2, single);
    if (down.ndim() != 3 || down.shape(0) != work || down.shape(1) != 1 || down.shape(2) != hidden) {
        refuseBackendOutput("w2 gather output must be [token-routes, 1, hidden], got " +
                            deepseekV4::shapeText(down.shape()));
    }
    return sum(reshape(down, {static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(routes),
                              static_cast<std::int32_t>(hidden)}),
               1, false);
}

}  // namespace corvane::DeepSeekV4RoutedExperts
