/*
 * Turns each token's selected experts into one output row. The checks on shapes, limit and work
 * count run first, so a refused call never reaches the backend; two later checks guard what the
 * gathers return. w1 and w3 take one input row per token with all its ids, while w2 takes one row
 * per token and route with a single id. The routing weights go in before w2, so the closing sum
 * over routes is a plain sum.
 */
#include "deepseek-v4/layers/DeepSeekV4RoutedExpertCompute.hpp"

#include <cmath>
#include <string>

#include "deepseek-v4/operators/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4RoutedExpertCompute {

namespace {

[[noreturn]] void refuse(std::string message) { throw DeepSeekV4Error(DeepSeekV4Error::Experts{std::move(message)}); }

}  // namespace

tensor::array apply(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                    const tensor::array& routingWeights, RoutedExpertBackend& backend, float swiGLULimit) {
    using namespace tensor;
    if (input.ndim() != 2 || input.shape(0) <= 0 || input.shape(1) <= 0) {
        refuse("input must be a non-empty [tokens, hidden] matrix, got " + deepseekV4::shapeText(input.shape()));
    }
    const std::int64_t tokens = input.shape(0);
    const std::int64_t hidden = input.shape(1);
    // The size test has to come first: tokens is at least 1 here, so once it passes, front() has a
    // row to read.
    if (static_cast<std::int64_t>(expertIDs.size()) != tokens || expertIDs.front().empty()) {
        refuse("expert ids must be a rectangular row per input token");
    }
    const std::int64_t routes = static_cast<std::int64_t>(expertIDs.front().size());
    for (const auto& row : expertIDs) {
        if (static_cast<std::int64_t>(row.size()) != routes)
            refuse("expert ids must be a rectangular row per input token");
    }
    if (routingWeights.ndim() != 2 || routingWeights.shape(0) != tokens || routingWeights.shape(1) != routes) {
        refuse("routing weights must be [" + std::to_string(tokens) + ", " + std::to_string(routes) + "], got " +
               deepseekV4::shapeText(routingWeights.shape()));
    }
    // isfinite is what stops NaN, which the < 0 test alone would let through.
    if (!std::isfinite(swiGLULimit) || swiGLULimit < 0) refuse("SwiGLU limit must be finite and nonnegative");
    const auto work = checkedMultiply<std::int64_t>(tokens, routes);
    if (!work) refuse("token-by-expert work count overflows Int");

    backend.prefetch(layer, {ExpertProjection::w1, ExpertProjection::w2, ExpertProjection::w3}, expertIDs);
    array gate = astype(backend.runProjection(input, layer, ExpertProjection::w1, expertIDs), float32);
    array up = astype(backend.runProjection(input, layer, ExpertProjection::w3, expertIDs), float32);
    if (gate.ndim() != 3 || gate.shape(0) != tokens || gate.shape(1) != routes || up.shape() != gate.shape() ||
        gate.shape(2) <= 0) {
        refuse("w1/w3 gather output must be matching [tokens, routes, intermediate] tensors");
    }
    const int intermediate = gate.shape(2);
    // With a limit of 10, a gate of 12 becomes 10 but a gate of -15 stays, while an up of -15
    // becomes -10.
    if (swiGLULimit > 0) {
        const array limit(swiGLULimit, float32);
        gate = minimum(gate, limit);
        up = minimum(maximum(up, array(-swiGLULimit, float32)), limit);
    }
    // [T, R] becomes [T, R, 1], so one weight spreads over the whole intermediate width of its
    // route.
    const array weights = expand_dims(astype(routingWeights, float32), -1);
    const array activated = astype(multiply(multiply(multiply(gate, sigmoid(gate)), up), weights), input.dtype());
    // Ids are flattened in the row order the reshape below gives activated: {{5, 2}, {7, 5}}
    // becomes {{5}, {2}, {7}, {5}}, so row t * routes + r keeps its own expert.
    ExpertSelection single;
    single.reserve(static_cast<std::size_t>(*work));
    for (const auto& row : expertIDs) {
        for (const std::int64_t id : row) single.push_back({id});
    }
    const array down = backend.runProjection(reshape(activated, {static_cast<int>(*work), intermediate}), layer,
                                             ExpertProjection::w2, single);
    if (down.ndim() != 3 || down.shape(0) != *work || down.shape(1) != 1 || down.shape(2) != hidden) {
        refuse("w2 gather output must be [token-routes, 1, hidden], got " + deepseekV4::shapeText(down.shape()));
    }
    return sum(reshape(down, {static_cast<int>(tokens), static_cast<int>(routes), static_cast<int>(hidden)}), 1);
}

}  // namespace corvane::DeepSeekV4RoutedExpertCompute
