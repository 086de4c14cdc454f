#include <gtest/gtest.h>

#include <string>

#include "deepseek-v4/layers/DeepSeekV4ModelPlan.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"

namespace corvane {
namespace plantest {

DeepSeekV4Config withSchedule(std::int64_t hashLayers, std::vector<std::int64_t> ratios) {
    DeepSeekV4Config config = v4test::unitConfig();
    config.numberOfLayers = static_cast<std::int64_t>(ratios.size());
    config.numberOfHashLayers = hashLayers;
    config.compressionRatios = std::move(ratios);
    return config;
}

TEST(DeepSeekV4ModelPlanTest, LayerKindsFollowRoutingAndRatio) {
    const DeepSeekV4ModelPlan plan = DeepSeekV4ModelPlan::make(withSchedule(3, {0, 0, 4, 128, 4}));
    ASSERT_EQ(plan.layers.size(), 5u);
    struct Expected {
        std::size_t index;
        bool tokenHash;
        std::int64_t ratio;
    };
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
    EXPECT_EQ(v4test::refusal([] {
                  (void)DeepSeekV4ModelPlan::make(withSchedule(3, {0, 0, 128, 4}));
              }),
              "layer 2 combines token-hash routing with ratio-128 compression");
    EXPECT_EQ(v4test::refusal([] {
                  (void)DeepSeekV4ModelPlan::make(withSchedule(2, {0, 4, 4, 128, 4, 0}));
              }),
              "layer 5 combines learned routing with uncompressed window attention");
}

}  // namespace plantest
}  // namespace corvane
