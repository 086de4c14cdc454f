// One-token attention passes on the run's step against the ordinary pass: the projections and the
// output as recorded stages give the same outputs and caches bit for bit over every block mode of
// the tiny artifact (window only, full, reindex, candidate source, reuse), through the window's
// wrap-around and compressed rows being appended, and replay after the first pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v41/operators/DeepSeekV41AttentionForward.hpp"
#include "deepseek-v41/operators/tests/V41AttentionFixture.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {
namespace {

namespace F = DeepSeekV41AttentionForward;

bool sameFloats(const tensor::array& a, const tensor::array& b) {
    const std::vector<float> x = deepseekV4::hostFloats(a);
    const std::vector<float> y = deepseekV4::hostFloats(b);
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

struct Blocks {
    std::vector<v41test::AttentionBlock> blocks;
    std::vector<DeepSeekV41AttentionCaches> caches;
    DeepSeekV41SharedAttentionRuntime runtime;

    Blocks() {
        for (std::int64_t b = 0; b < 5; ++b) {
            blocks.emplace_back(b);
            caches.push_back(DeepSeekV41AttentionCaches::init(blocks.back().geometry));
        }
    }
    // Every block over the same input rows at `start`; the outputs in block order.
    std::vector<tensor::array> pass(const tensor::array& x, std::int64_t start, OneTokenStep* step) {
        std::vector<tensor::array> outputs;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            F::Result r = F::forward(x, blocks[b].geometry, blocks[b].weights, caches[b], runtime, blocks[b].table,
                                     start, nullptr, false, step);
            caches[b] = std::move(r.caches);
            outputs.push_back(std::move(r.output));
        }
        return outputs;
    }
};

TEST(V41AttentionStages, OneTokenPassesOnTheStepGiveTheOrdinaryOutputsAndCachesBitForBit) {
    const std::int64_t hidden = v41test::tinyConfig().hiddenSize;
    const std::int64_t window = Blocks().blocks.front().geometry.windowSize;
    const std::int64_t prompt = 3;
    const std::int64_t passes = window + 6;  // past the ring's wrap-around
    Blocks ordinary;
    Blocks planned;
    OneTokenStep step;
    const tensor::array first = v41test::seeded(400, {static_cast<int>(prompt), static_cast<int>(hidden)}).array;
    (void)ordinary.pass(first, 0, nullptr);
    (void)planned.pass(first, 0, &step);  // several tokens: the ordinary pass
    StepTokenCounts last;
    for (std::int64_t i = 0; i < passes; ++i) {
        const std::int64_t start = prompt + i;
        SCOPED_TRACE("position " + std::to_string(start));
        const tensor::array x =
            v41test::seeded(401 + static_cast<std::uint32_t>(i), {1, static_cast<int>(hidden)}).array;
        const std::vector<tensor::array> expected = ordinary.pass(x, start, nullptr);
        step.beginToken();
        const std::vector<tensor::array> got = planned.pass(x, start, &step);
        last = step.endToken();
        for (std::size_t b = 0; b < got.size(); ++b) {
            ASSERT_TRUE(sameFloats(got[b], expected[b])) << "block " << b;
            EXPECT_TRUE(sameFloats(planned.caches[b].window, ordinary.caches[b].window)) << "block " << b;
            ASSERT_EQ(planned.caches[b].compressedRows.has_value(), ordinary.caches[b].compressedRows.has_value());
            if (ordinary.caches[b].compressedRows) {
                EXPECT_TRUE(
                    sameFloats(*planned.caches[b].compressedKeyValues(), *ordinary.caches[b].compressedKeyValues()))
                    << "block " << b;
            }
        }
    }
    // Later passes replay both stages of every block.
    EXPECT_EQ(last.replays, 2 * planned.blocks.size());
    EXPECT_EQ(step.fallbackCount(), 0u);
}

// A weight off the 32 x 32 grid is never staged: the one-token pass refuses it as the ordinary does.
TEST(V41AttentionStages, AProjectionOffTheGridIsRefusedOnTheStepAsWithout) {
    const v41test::AttentionBlock full(1);
    DeepSeekV41AttentionWeights coarse = full.weights;
    coarse.keyValue = v41test::offGridCopy(full.weights.keyValue);
    const tensor::array x = v41test::seeded(410, {1, static_cast<int>(v41test::tinyConfig().hiddenSize)}).array;
    for (const bool stepped : {false, true}) {
        OneTokenStep step;
        DeepSeekV41SharedAttentionRuntime runtime;
        v41test::expectRefusal<DeepSeekV4Error, DeepSeekV4Error::UnsupportedArchitecture>(
            [&] {
                (void)F::forward(x, full.geometry, coarse, DeepSeekV41AttentionCaches::init(full.geometry), runtime,
                                 full.table, 0, nullptr, false, stepped ? &step : nullptr);
            },
            "block-FP8 linear weights must use a 32x32 scale grid; got 64x64", stepped ? "on the step" : "ordinary");
        EXPECT_EQ(step.planCount(), 0u);
    }
}

}  // namespace
}  // namespace corvane
