// One-id passes on the one-token step against the ordinary forward: the same logits bit for bit
// over several decode passes (Engram blocks, every attention mode, both expert activations), the
// stages recorded at the first planned pass and replayed after, and the routed experts computed in
// grouped kernel calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deepseek-v41/model/DeepSeekV41StepArena.hpp"
#include "deepseek-v41/model/tests/V41ModelFixture.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;

struct PlannedCase {
    const char* name;
    DeepSeekV41ExpertActivation activation;
    std::int64_t promptTokens;
};

class V41PlannedStep : public ::testing::TestWithParam<PlannedCase> {};

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_P(V41PlannedStep, DecodePassesGiveTheOrdinaryForwardsLogitsBitForBit) {
    const PlannedCase c = GetParam();
    const auto source = unitWeightSource();
    ModelOptions options;
    options.activation = c.activation;
    const auto ordinary = makeUnitModel(source, options);
    ordinary->plannedDecode = false;
    const auto planned = makeUnitModel(source, options);
    const std::vector<std::int64_t> prompt = promptIDs(c.promptTokens, unitConfig().vocabularySize);

    auto [ordinaryStep, ordinaryState] = ordinary->prefill(prompt, 96, std::nullopt);
    auto [plannedStep, plannedState] = planned->prefill(prompt, 96, std::nullopt);
    ASSERT_TRUE(sameBits(plannedStep.logits, ordinaryStep.logits));
    constexpr int passes = 6;
    for (int pass = 0; pass < passes; ++pass) {
        SCOPED_TRACE("decode pass " + std::to_string(pass));
        const std::int64_t next = ordinaryStep.greedyTokenID;
        ordinaryStep = ordinary->decode(next, ordinaryState);
        plannedStep = planned->decode(next, plannedState);
        ASSERT_TRUE(sameBits(plannedStep.logits, ordinaryStep.logits));
        EXPECT_EQ(plannedStep.greedyTokenID, ordinaryStep.greedyTokenID);
    }
    EXPECT_TRUE(ordinary->plannedPassCounts().empty());
    // A one-id prompt is a planned pass too.
    const std::size_t plannedPasses = passes + (c.promptTokens == 1 ? 1 : 0);
    ASSERT_EQ(planned->plannedPassCounts().size(), plannedPasses);
    // The first pass records the stages (a block whose stage inputs are laid out as an earlier
    // block's replays its plan); the later ones replay them all (five a block: the attention's
    // mix, projections and output, the feed-forward's head and tail) and run each block's routed
    // experts in grouped kernel calls.
    const std::size_t blocks = static_cast<std::size_t>(unitConfig().numberOfLayers);
    constexpr std::size_t stagesPerBlock = 5;
    EXPECT_LT(planned->plannedPassCounts().front().replays, stagesPerBlock * blocks);
    const StepTokenCounts& later = planned->plannedPassCounts().back();
    EXPECT_EQ(later.replays, stagesPerBlock * blocks);
    EXPECT_GE(later.expertKernelCalls, static_cast<std::int64_t>(3 * blocks));
    EXPECT_EQ(planned->step().fallbackCount(), 0u);
    EXPECT_GT(planned->step().arenaBytes(), 0u);
    EXPECT_LE(planned->step().arenaBytes(), deepSeekV41StepArenaBytes(unitConfig()));
}

INSTANTIATE_TEST_SUITE_P(Activations, V41PlannedStep,
                         ::testing::Values(PlannedCase{"ReferenceFP8", DeepSeekV41ExpertActivation::referenceFP8, 9},
                                           PlannedCase{"Exact", DeepSeekV41ExpertActivation::exact, 1}),
                         [](const ::testing::TestParamInfo<PlannedCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane
