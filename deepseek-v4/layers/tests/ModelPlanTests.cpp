/*
 * Checks how a configuration's compression ratios and hash-layer count turn into a per-layer plan,
 * without loading weights or running a layer. A shared helper writes a schedule into the unit
 * configuration. Two tests pass such schedules to plan building, one reading back the kind chosen
 * for each layer and one expecting the exact refusal text. The last test goes around the plan and
 * calls each block's own geometry builder, then follows the fields one step further into the
 * feed-forward geometry.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4ModelPlan.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"

namespace corvane {
namespace plantest {

DeepSeekV4Config withSchedule(std::int64_t hashLayers, std::vector<std::int64_t> ratios) {
    DeepSeekV4Config config = v4test::unitConfig();
    // The layer count comes from the list itself, so the two cannot disagree. It has to be read
    // before the list is moved from below.
    config.numberOfLayers = static_cast<std::int64_t>(ratios.size());
    config.numberOfHashLayers = hashLayers;
    config.compressionRatios = std::move(ratios);
    return config;
}

TEST(DeepSeekV4ModelPlanTest, LayerKindsFollowRoutingAndRatio) {
    const DeepSeekV4ModelPlan plan = DeepSeekV4ModelPlan::make(withSchedule(3, {0, 0, 4, 128, 4}));
    // Fatal on purpose: the loop below indexes the five expected entries by the plan's own length.
    ASSERT_EQ(plan.layers.size(), 5u);
    struct Expected {
        std::size_t index;
        bool tokenHash;
        std::int64_t ratio;
    };
    // With three hash layers, layers 0 to 2 are token-hash routed and 3 and 4 learned. Layers 2
    // and 4 share kind index 1 because both have ratio 4, so the routing has to be checked apart
    // from the index.
    const Expected expected[] = {{0, true, 0}, {0, true, 0}, {1, true, 4}, {2, false, 128}, {1, false, 4}};
    for (std::size_t i = 0; i < plan.layers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.layers[i].kind.index(), expected[i].index);
        EXPECT_EQ(plan.layers[i].layer(), static_cast<std::int64_t>(i));
        EXPECT_EQ(plan.layers[i].usesTokenHashRouting(), expected[i].tokenHash);
        EXPECT_EQ(plan.layers[i].compressionRatio(), expected[i].ratio);
    }
    EXPECT_EQ(plan, DeepSeekV4ModelPlan::make(withSchedule(3, {0, 0, 4, 128, 4})));
}

TEST(DeepSeekV4ModelPlanTest, RefusesCombinationsNoLayerRuns) {
    // Hash routing covers layers 0 to 2, which puts the 128 at layer 2 inside it.
    EXPECT_EQ(v4test::refusal([] {
                  (void)DeepSeekV4ModelPlan::make(withSchedule(3, {0, 0, 128, 4}));
              }),
              "layer 2 combines token-hash routing with ratio-128 compression");
    // Hash routing ends after layer 1, so layers 2 to 4 are learned with ratios 4, 128 and 4,
    // which the first test shows to be accepted. Only the trailing 0 at layer 5 is refused.
    EXPECT_EQ(v4test::refusal([] {
                  (void)DeepSeekV4ModelPlan::make(withSchedule(2, {0, 4, 4, 128, 4, 0}));
              }),
              "layer 5 combines learned routing with uncompressed window attention");
}

// Every kind's geometry carries the configuration's shared fields, each from its own key (values
// told apart, so that two swapped fields show), and hands them on to its feed-forward.
TEST(DeepSeekV4ModelPlanTest, EveryKindCarriesTheSharedFieldsOfItsLayer) {
    // One layer of each kind: layer 0 is hash routed and uncompressed, layers 1 and 2 are learned
    // with ratios 4 and 128.
    DeepSeekV4Config c = withSchedule(1, {0, 4, 128});
    c.hyperConnectionMultiplicity = 3;
    c.hyperConnectionSinkhornIterations = 5;
    // The fractions used here are exact in binary, so the checks below can compare floats with
    // plain equality.
    c.hyperConnectionEpsilon = 0.25f;
    c.rmsNormEpsilon = 0.125f;
    c.outputLowRank = c.queryLowRank / 2;
    c.expertIntermediateSize = 3 * 128;
    // Flipped rather than set, so a geometry that kept the default would fail whatever the default
    // is.
    c.normalizedTopK = !c.normalizedTopK;
    c.routingScale = 1.75f;
    c.swiGLULimit = 6.5f;
    const auto expectShared = [&](const v4layers::LayerGeometryFields& g, std::int64_t layer) {
        EXPECT_EQ(g.layer, layer);
        EXPECT_EQ(g.hiddenSize, c.hiddenSize);
        EXPECT_EQ(g.hyperConnectionMultiplicity, 3);
        EXPECT_EQ(g.hyperConnectionSinkhornIterations, 5);
        EXPECT_EQ(g.hyperConnectionEpsilon, 0.25f);
        EXPECT_EQ(g.rmsNormEpsilon, 0.125f);
        EXPECT_EQ(g.queryRank, c.queryLowRank);
        EXPECT_EQ(g.outputGroups, c.outputGroups);
        EXPECT_EQ(g.outputRank, c.queryLowRank / 2);
        EXPECT_EQ(g.expertCount, c.routedExpertCount);
        EXPECT_EQ(g.expertsPerToken, c.expertsPerToken);
        EXPECT_EQ(g.sharedIntermediateSize, 3 * 128);
        EXPECT_EQ(g.normalizeRoutingWeights, c.normalizedTopK);
        EXPECT_EQ(g.routingScale, 1.75f);
        EXPECT_EQ(g.swiGLULimit, 6.5f);
        const DeepSeekV4MoEFFN::Geometry f = g.feedForward();
        // Filled by position, so this list depends on the declaration order of the geometry's
        // members.
        const DeepSeekV4MoEFFN::Geometry expected{
            layer,   c.hiddenSize,     3,     5,   0.25f, 0.125f, c.routedExpertCount, c.expertsPerToken,
            3 * 128, c.normalizedTopK, 1.75f, 6.5f};
        // Both ties must name the twelve fields in the same order, since they are compared
        // pairwise.
        EXPECT_EQ(std::tie(f.layer, f.hiddenSize, f.hyperConnectionMultiplicity, f.hyperConnectionSinkhornIterations,
                           f.hyperConnectionEpsilon, f.rmsNormEpsilon, f.expertCount, f.expertsPerToken,
                           f.sharedIntermediateSize, f.normalizeRoutingWeights, f.routingScale, f.swiGLULimit),
                  std::tie(expected.layer, expected.hiddenSize, expected.hyperConnectionMultiplicity,
                           expected.hyperConnectionSinkhornIterations, expected.hyperConnectionEpsilon,
                           expected.rmsNormEpsilon, expected.expertCount, expected.expertsPerToken,
                           expected.sharedIntermediateSize, expected.normalizeRoutingWeights, expected.routingScale,
                           expected.swiGLULimit));
    };
    {
        SCOPED_TRACE("hash-window");
        expectShared(DeepSeekV4HashWindowBlock::Geometry::make(c, 0), 0);
    }
    {
        SCOPED_TRACE("ratio 4");
        // Ratio 4 runs with either routing, so this builder has to be told which one; the other
        // two take just the configuration and the layer.
        expectShared(DeepSeekV4CompressedIndexedBlock::Geometry::make(
                         c, 1, DeepSeekV4CompressedIndexedBlock::RoutingKind::learned),
                     1);
    }
    {
        SCOPED_TRACE("ratio 128");
        expectShared(DeepSeekV4CompressedLearnedBlock::Geometry::make(c, 2), 2);
    }
}

}  // namespace plantest
}  // namespace corvane
