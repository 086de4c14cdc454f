#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "experts/step/GroupedExpertProducts.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Half.hpp"
#include "tensor/parallel/ThreadPool.hpp"
#include "tensor/tensor.hpp"

namespace corvane::DeepSeekV4RoutedExperts {

namespace {

[[noreturn]] void refuseRoutedExperts(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Experts{std::move(message)});
}

// The refusals of both paths, before any backend call; the routes per token.
std::int64_t checkedRoutes(const tensor::array& input, const ExpertSelection& expertIDs,
                           const tensor::array& routingWeights, float swiGLULimit) {
    if (input.ndim() != 2 || input.shape(0) <= 0 || input.shape(1) <= 0) {
        refuseRoutedExperts("input must be a non-empty [tokens, hidden] matrix, got " +
                            deepseekV4::shapeText(input.shape()));
    }
    const std::int64_t tokens = input.shape(0);
    if (static_cast<std::int64_t>(expertIDs.size()) != tokens || expertIDs.front().empty()) {
        refuseRoutedExperts("expert ids must be a rectangular row per input token");
    }
    const auto routes = static_cast<std::int64_t>(expertIDs.front().size());
    for (const auto& row : expertIDs) {
        if (static_cast<std::int64_t>(row.size()) != routes) {
            refuseRoutedExperts("expert ids must be a rectangular row per input token");
        }
    }
    if (routingWeights.ndim() != 2 || routingWeights.shape(0) != tokens || routingWeights.shape(1) != routes) {
        refuseRoutedExperts("routing weights must be [" + std::to_string(tokens) + ", " + std::to_string(routes) +
                            "], got " + deepseekV4::shapeText(routingWeights.shape()));
    }
    if (!std::isfinite(swiGLULimit) || swiGLULimit < 0) {
        refuseRoutedExperts("SwiGLU limit must be finite and nonnegative");
    }
    if (routes > std::numeric_limits<std::int32_t>::max() / tokens) {
        refuseRoutedExperts("token-by-expert work count overflows Int");
    }
    return routes;
}

// Values per task of the element-wise passes: large enough that handing one over costs little.
constexpr std::size_t tiledGrain = std::size_t{1} << 15;

}  // namespace

void clippedSwiGLUValues(const float* gate, const float* up, float* out, std::size_t count, float weight,
                         float swiGLULimit) {
    for (std::size_t i = 0; i < count; ++i) {
        float g = gate[i];
        float u = up[i];
        if (swiGLULimit > 0) {
            // The array library's minimum and maximum: NaN when either side is.
            if (std::isnan(g)) {
                g = std::numeric_limits<float>::quiet_NaN();
            } else {
                g = g < swiGLULimit ? g : swiGLULimit;
            }
            if (std::isnan(u)) {
                u = std::numeric_limits<float>::quiet_NaN();
            } else {
                u = u > -swiGLULimit ? u : -swiGLULimit;
                u = u < swiGLULimit ? u : swiGLULimit;
            }
        }
        const float sigmoid = 1.0f / (1.0f + std::exp(-g));
        const float silu = g * sigmoid;
        const float gated = silu * u;
        out[i] = gated * weight;
    }
}

tensor::array applyStep(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                        const tensor::array& routingWeights, RoutedExpertTiles& tiles, RoutedExpertStep& step,
                        float swiGLULimit) {
    using namespace tensor;
    const std::int64_t routes = checkedRoutes(input, expertIDs, routingWeights, swiGLULimit);
    if (input.shape(0) != 1 || input.dtype() != float32) {
        refuseRoutedExperts("the one-token routed step takes one float32 row, got " +
                            deepseekV4::shapeText(input.shape()));
    }
    const std::int64_t hidden = input.shape(1);
    array x = contiguous(input);
    array weights = contiguous(astype(routingWeights, float32));
    eval({x, weights});
    const auto k = static_cast<std::size_t>(routes);
    step.route(expertIDs);
    step.prefetch(tiles, layer);
    const ExpertTileFormat w1 = tiles.tileFormat(layer, ExpertProjection::w1);
    const auto inner = static_cast<std::size_t>(w1.outFeaturesPerExpert());
    // The gate and up rows are kept here, so that the activation knows each value's route and
    // multiplies by its weight before the down projection, as the array expression does.
    std::vector<float> gate(k * inner), up(k * inner);
    const float* routeWeights = weights.data<float>();
    const RoutedExpertStep::Activation activation = [&](const float* g, const float* u, float* out, std::size_t count) {
        std::size_t at = static_cast<std::size_t>(g - gate.data());
        while (count > 0) {
            const std::size_t route = at / inner;
            const std::size_t run = std::min(count, (route + 1) * inner - at);
            clippedSwiGLUValues(g, u, out, run, routeWeights[route], swiGLULimit);
            at += run;
            g += run;
            u += run;
            out += run;
            count -= run;
        }
    };
    // The routing weights are in the activation already: the sum is over the down rows themselves.
    const std::vector<float> ones(k, 1.0f);
    auto* values = new float[static_cast<std::size_t>(hidden)];
    array result(values, {1, static_cast<std::int32_t>(hidden)}, float32,
                 [](void* data) { delete[] static_cast<float*>(data); });
    RoutedExpertStep::Intermediates keep;
    keep.gate = gate.data();
    keep.up = up.data();
    step.run(tiles, layer, x.data<float>(), ones.data(), values, activation, keep);
    return result;
}

tensor::array applyTiled(const tensor::array& input, std::int64_t layer, const ExpertSelection& expertIDs,
                         const tensor::array& routingWeights, RoutedExpertTiles& tiles, float swiGLULimit) {
    using namespace tensor;
    const std::int64_t routes = checkedRoutes(input, expertIDs, routingWeights, swiGLULimit);
    const bool bfloat16Input = input.dtype() == bfloat16;
    if (!bfloat16Input && input.dtype() != float32) {
        refuseRoutedExperts("the tiled routed experts take bfloat16 or float32 rows, got " +
                            std::string(dtype_name(input.dtype())));
    }
    const std::int64_t tokens = input.shape(0);
    const std::int64_t hidden = input.shape(1);
    const auto k = static_cast<std::size_t>(routes);
    const std::size_t places = static_cast<std::size_t>(tokens) * k;
    // Expert-major: each distinct expert (in first-use order) multiplies every row that chose it.
    std::vector<std::int64_t> experts;
    std::vector<std::size_t> expertOfPlace;
    expertOfPlace.reserve(places);
    {
        std::map<std::int64_t, std::size_t> position;
        for (const auto& row : expertIDs) {
            for (const std::int64_t expert : row) {
                const auto [found, inserted] = position.try_emplace(expert, experts.size());
                if (inserted) experts.push_back(expert);
                expertOfPlace.push_back(found->second);
            }
        }
    }
    tiles.prefetchTiles(layer, {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}, experts);
    const ExpertTileFormat w1 = tiles.tileFormat(layer, ExpertProjection::w1);
    const ExpertTileFormat w3 = tiles.tileFormat(layer, ExpertProjection::w3);
    const ExpertTileFormat w2 = tiles.tileFormat(layer, ExpertProjection::w2);
    if (w1.inFeatures != hidden || w3.inFeatures != hidden || w3.outFeaturesPerExpert() != w1.outFeaturesPerExpert() ||
        w2.inFeatures != w1.outFeaturesPerExpert() || w2.outFeaturesPerExpert() != hidden) {
        refuseRoutedExperts("layer " + std::to_string(layer) + "'s expert projections do not chain over [" +
                            std::to_string(tokens) + ", " + std::to_string(hidden) + "] rows");
    }
    const auto inner = static_cast<std::size_t>(w1.outFeaturesPerExpert());
    const auto width = static_cast<std::size_t>(hidden);
    array x = contiguous(astype(input, float32));
    array weights = contiguous(astype(routingWeights, float32));
    eval({x, weights});
    const auto innerValues = checkedMultiply(places, inner);
    const auto downValues = checkedMultiply(places, width);
    if (!innerValues || !downValues) refuseRoutedExperts("the routed products overflow their byte count");
    // The products and the activation in mappings of their own, touched first by the kernels' threads
    // and given back when the call returns.
    MappedFloats::Block gateRows, upRows, downRows;
    float* gate = gateRows.reserve(*innerValues);
    float* up = upRows.reserve(*innerValues);
    float* down = downRows.reserve(*downValues);
    GroupedExpertProducts products;
    std::vector<GroupedExpertProducts::Use> uses(places);
    const auto project = [&](ExpertProjection projection, const ExpertTileFormat& format, float* out) {
        for (std::size_t p = 0; p < places; ++p)
            uses[p] = {expertOfPlace[p], static_cast<std::int32_t>(p / k), out + p * inner};
        products.run(tiles, layer, projection, experts, format, x.data<float>(), static_cast<std::int32_t>(tokens),
                     uses);
    };
    project(ExpertProjection::w1, w1, gate);
    project(ExpertProjection::w3, w3, up);
    // The activation over the gate rows in place, each route's row times its weight, then rounded to
    // the input's type as the array expression's cast does.
    const float* routeWeights = weights.data<float>();
    tensor::parallel_for(places, std::max<std::size_t>(1, tiledGrain / inner), [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            float* row = gate + p * inner;
            clippedSwiGLUValues(row, up + p * inner, row, inner, routeWeights[p], swiGLULimit);
            if (bfloat16Input) {
                for (std::size_t i = 0; i < inner; ++i) row[i] = bfloat_bits_to_float(float_to_bfloat_bits(row[i]));
            }
        }
    });
    for (std::size_t p = 0; p < places; ++p)
        uses[p] = {expertOfPlace[p], static_cast<std::int32_t>(p), down + p * width};
    products.run(tiles, layer, ExpertProjection::w2, experts, w2, gate, static_cast<std::int32_t>(places), uses);
    const auto count = static_cast<std::size_t>(tokens) * width;
    auto* values = new float[count];
    array result(values, {static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(hidden)}, float32,
                 [](void* data) { delete[] static_cast<float*>(data); });
    tensor::parallel_for(count, std::max<std::size_t>(1, tiledGrain / k), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t t = i / width;
            values[i] = RoutedExpertStep::fixedOrderSum(down + t * k * width + i % width, k, width);
        }
    });
    return result;
}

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
    if (gate.ndim() != 3 || gate.shape(0) != tokens || gate.shape(1) != routes || up.shape() != gate.shape() ||
        gate.shape(2) <= 0) {
        refuseRoutedExperts("w1/w3 gather output must be matching [tokens, routes, intermediate] tensors");
    }
    const std::int32_t intermediate = gate.shape(2);
    if (swiGLULimit > 0) {
        const array limit(swiGLULimit);
        const array negativeLimit(-swiGLULimit);
        gate = minimum(gate, limit);
        up = minimum(maximum(up, negativeLimit), limit);
    }
    const array weights = expand_dims(astype(routingWeights, float32), -1);
    const array activated = astype(multiply(multiply(multiply(gate, sigmoid(gate)), up), weights), input.dtype());
    const array flat = reshape(activated, {static_cast<std::int32_t>(work), intermediate});
    ExpertSelection single;
    single.reserve(static_cast<std::size_t>(work));
    for (const auto& row : expertIDs) {
        for (const std::int64_t expert : row) {
            single.push_back({expert});
        }
    }
    const array down = backend.runProjection(flat, layer, ExpertProjection::w2, single);
    if (down.ndim() != 3 || down.shape(0) != work || down.shape(1) != 1 || down.shape(2) != hidden) {
        refuseRoutedExperts("w2 gather output must be [token-routes, 1, hidden], got " +
                            deepseekV4::shapeText(down.shape()));
    }
    return sum(reshape(down, {static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(routes),
                              static_cast<std::int32_t>(hidden)}),
               1, false);
}

}  // namespace corvane::DeepSeekV4RoutedExperts
