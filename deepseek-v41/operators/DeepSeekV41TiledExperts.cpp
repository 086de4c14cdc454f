#include "deepseek-v41/operators/DeepSeekV41TiledExperts.hpp"

#include "deepseek-v41/experts/DeepSeekV41ExpertTiles.hpp"
#include "deepseek-v41/operators/DeepSeekV41RoutedActivation.hpp"

namespace corvane {

const std::vector<float>& DeepSeekV41TiledExperts::weightedSum(RoutedExpertStep& step,
                                                               DeepSeekV41RoutedExpertSource& source,
                                                               const Shape& shape,
                                                               const std::vector<std::vector<std::int64_t>>& ids,
                                                               const float* weights, const float* input) {
    DeepSeekV41ExpertTiles tiles(source, shape.block, shape.hidden, shape.width);
    step.route(ids);
    step.prefetch(tiles, shape.block);

    const auto tokens = static_cast<std::size_t>(step.tokens());
    const auto k = static_cast<std::size_t>(step.choices());
    const std::size_t places = tokens * k;
    const auto inner = static_cast<std::size_t>(shape.width);
    const auto outer = static_cast<std::size_t>(shape.hidden);
    gate_.resize(places * inner);
    up_.resize(places * inner);
    activation_.resize(places * inner);
    down_.resize(places * outer);
    ones_.assign(places, 1.0f);
    output_.resize(tokens * outer);
    sum_.resize(tokens * outer);
    weights_.assign(weights, weights + places);

    DeepSeekV41RoutedActivation::Rows rows;
    rows.gate = gate_.data();
    rows.up = up_.data();
    rows.weights = weights_.data();
    rows.out = activation_.data();
    rows.width = inner;
    rows.swiGLULimit = shape.swiGLULimit;
    rows.bfloat16 = shape.bfloat16;
    rows.referenceFP8 = shape.referenceFP8;
    // The step calls the activation on pieces of the kept w1 products: where a piece starts says
    // which rows it covers.
    const RoutedExpertStep::Activation activation = [&rows](const RoutedExpertStep::ActivationRows& piece) {
        const auto begin = static_cast<std::size_t>(piece.gate - rows.gate);
        DeepSeekV41RoutedActivation::activate(rows, begin, begin + piece.values());
    };
    // The routing weights enter before w2, so the step weights each choice by one (exact).
    step.run(tiles, shape.block, input, ones_.data(), output_.data(), activation,
             {gate_.data(), up_.data(), activation_.data(), down_.data()});

    // w2's products keep the input's type before they are summed over the choices.
    if (shape.bfloat16) {
        for (float& v : down_) v = DeepSeekV41RoutedActivation::roundedToBFloat16(v);
    }
    for (std::size_t t = 0; t < tokens; ++t) {
        const float* choices = down_.data() + t * k * outer;
        for (std::size_t j = 0; j < outer; ++j)
            sum_[t * outer + j] = RoutedExpertStep::fixedOrderSum(choices + j, k, outer);
    }
    return sum_;
}

}  // namespace corvane
