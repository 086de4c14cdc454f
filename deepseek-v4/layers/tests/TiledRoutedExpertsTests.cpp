// The routed experts of a block of tokens from the expert unit's tiles in place against the
// gathered projections over the same backend: the same bits, in both input types, clipped or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4RoutedExperts.hpp"
#include "deepseek-v4/layers/tests/LayerUnitFixture.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

using tensor::array;
using v4test::LayerUnit;

std::vector<float> valuesOf(const array& a) {
    array f = tensor::contiguous(tensor::astype(a, tensor::float32));
    f.eval();
    return {f.data<float>(), f.data<float>() + f.size()};
}

TEST_F(LayerUnit, ATiledBlockGivesTheBitsOfTheGatheredProjections) {
    constexpr std::int64_t layer = 2;
    const std::int64_t hidden = config.hiddenSize;
    const std::int64_t experts = config.routedExpertCount;
    const std::int64_t k = config.expertsPerToken;
    struct Case {
        const char* name;
        std::int32_t tokens;
        tensor::Dtype type;
        float limit;
    };
    for (const Case& c :
         {Case{"float32, clipped", 7, tensor::float32, 0.75f}, Case{"float32, no clip", 3, tensor::float32, 0.0f},
          Case{"bfloat16, clipped", 33, tensor::bfloat16, 0.75f},
          Case{"bfloat16, one expert for all", 5, tensor::bfloat16, 0.0f}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(static_cast<std::uint32_t>(c.tokens));
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        std::uniform_real_distribution<float> weight(0.1f, 1.0f);
        std::vector<float> x(static_cast<std::size_t>(c.tokens * hidden));
        for (float& v : x) v = value(random);
        std::vector<float> w(static_cast<std::size_t>(c.tokens * k));
        for (float& v : w) v = weight(random);
        const bool shared = std::string(c.name).find("one expert") != std::string::npos;
        ExpertSelection ids(static_cast<std::size_t>(c.tokens));
        for (std::int32_t t = 0; t < c.tokens; ++t) {
            for (std::int64_t j = 0; j < k; ++j)
                ids[static_cast<std::size_t>(t)].push_back(shared && j == 0 ? 1 : (3 * t + 5 * j + 2) % experts);
        }
        const array input =
            tensor::astype(array(x.data(), {c.tokens, static_cast<std::int32_t>(hidden)}, tensor::float32), c.type);
        const array weights = array(w.data(), {c.tokens, static_cast<std::int32_t>(k)}, tensor::float32);
        const auto unit = layerUnit(layer);
        const auto backend = v4test::unitExperts(unit, expertUnit(layer), false);
        const std::vector<float> gathered =
            valuesOf(DeepSeekV4RoutedExperts::apply(input, layer, ids, weights, *backend, c.limit));
        const std::vector<float> tiled =
            valuesOf(DeepSeekV4RoutedExperts::applyTiled(input, layer, ids, weights, *backend, c.limit));
        EXPECT_EQ(tiled, gathered);
        EXPECT_EQ(backend->heldTileCount(), 0);
    }
}

TEST_F(LayerUnit, ATiledBlockRefusesAnotherInputType) {
    constexpr std::int64_t layer = 2;
    const auto unit = layerUnit(layer);
    const auto backend = v4test::unitExperts(unit, expertUnit(layer), false);
    const array input = tensor::zeros({2, static_cast<std::int32_t>(config.hiddenSize)}, tensor::float16);
    const ExpertSelection ids(2, std::vector<std::int64_t>(static_cast<std::size_t>(config.expertsPerToken), 0));
    const array weights = tensor::ones({2, static_cast<std::int32_t>(config.expertsPerToken)}, tensor::float32);
    EXPECT_EQ(
        v4test::refusal([&] { (void)DeepSeekV4RoutedExperts::applyTiled(input, layer, ids, weights, *backend, 0); }),
        "the tiled routed experts take bfloat16 or float32 rows, got float16");
    EXPECT_EQ(backend->counts().tileReads, 0);
}

}  // namespace
}  // namespace corvane
