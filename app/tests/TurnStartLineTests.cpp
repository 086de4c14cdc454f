/*
 * Checks how turnStartLine builds the first trace line of a run from three sources: the request
 * gives the model, budget and prompt, the runner gives the scale and policy, and the facts give
 * memory readings, ceilings and the pin plan. Each test starts from the same request and facts and
 * changes one input, so a differing field points to its source.
 */
#include <gtest/gtest.h>

#include "app/orchestration/TurnStartLine.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "runs/mock/MockRunner.hpp"

namespace corvane {
namespace {

RunRequest turnStartRequest(const ModelID& model) {
    RunRequest request;
    request.model = model;
    request.prompt = Prompt::tokenIDs({3, 1, 4});
    request.memoryBudgetBytes = 6'000'000'000;
    request.maximumNewTokens = 64;
    return request;
}

// Leaves pinPlan unset and the third memory figure empty, so tests that need either must fill it
// themselves. The conversation is random and no test compares it.
TurnStartFacts turnStartFacts(bool recordsTokenIDs) {
    TurnStartFacts facts;
    facts.at = SystemTime(std::chrono::seconds(1'800'000'000));
    facts.conversation = Uuid::random();
    facts.memory = RunTraceRecorder::MemoryReading{100, 80, std::nullopt};
    facts.statedBudgetBytes = 6'000'000'000;
    facts.deviceCeilingBytes = 20'000'000'000;
    facts.recordsTokenIDs = recordsTokenIDs;
    return facts;
}

TEST(TurnStartLine, ProductRunWithoutTheFlagKeepsOnlyTheDigest) {
    MockRunner runner(MockRunner::defaultCapabilities(), {1}, 0);
    const RunTraceStart line = turnStartLine(turnStartRequest(ModelID::kimiK3), runner, turnStartFacts(false));
    EXPECT_EQ(line.scale, "product");
    EXPECT_FALSE(line.policy);
    EXPECT_EQ(line.model, "kimi-k3");
    EXPECT_EQ(line.declaredBudgetBytes, 6'000'000'000u);
    EXPECT_EQ(line.maximumNewTokens, 64);
    EXPECT_EQ(line.promptTokenCount, 3);
    // The digest is written whether or not the ids are, so two runs can be matched by prompt
    // without the ids 3, 1, 4 being in the trace.
    EXPECT_EQ(line.promptTokenIDsSHA256, tokenIDsDigest({3, 1, 4}));
    EXPECT_FALSE(line.promptTokenIDs);
    EXPECT_FALSE(line.containsTokenIDs);
    EXPECT_EQ(line.footprintBytes, 100u);
    EXPECT_EQ(line.residentBytes, 80u);
    EXPECT_EQ(line.statedBudgetBytes, 6'000'000'000u);
    EXPECT_EQ(line.deviceCeilingBytes, 20'000'000'000u);
    EXPECT_FALSE(line.publication);
    EXPECT_FALSE(line.pinPlan);
    EXPECT_EQ(line.gitRevision, line.build.gitRevision);
}

TEST(TurnStartLine, TheFlagAddsTheIds) {
    MockRunner runner(MockRunner::defaultCapabilities(), {1}, 0);
    const RunTraceStart line = turnStartLine(turnStartRequest(ModelID::kimiK3), runner, turnStartFacts(true));
    EXPECT_TRUE(line.containsTokenIDs);
    EXPECT_EQ(line.promptTokenIDs, (std::vector<std::int64_t>{3, 1, 4}));
}

TEST(TurnStartLine, UnreadableMemoryReadsAsZero) {
    MockRunner runner(MockRunner::defaultCapabilities(), {1}, 0);
    TurnStartFacts facts = turnStartFacts(false);
    // A missing reading gives 0 for footprint and resident bytes, which are plain numbers on the
    // line, while availableBytes can stay empty and does.
    facts.memory.reset();
    const RunTraceStart line = turnStartLine(turnStartRequest(ModelID::kimiK3), runner, facts);
    EXPECT_EQ(line.footprintBytes, 0u);
    EXPECT_EQ(line.residentBytes, 0u);
    EXPECT_FALSE(line.availableBytes);
}

TEST(TurnStartLine, StatedV41RunnerWritesItsScaleAndPolicy) {
    DeepSeekV41DecodeRunner stated(DeepSeekV41RunnerScale::stated(7'000'000'000, 32));
    const RunTraceStart line = turnStartLine(turnStartRequest(ModelID::deepseekV41Flash), stated, turnStartFacts(false));
    // The scale text carries both stated figures in constructor order, as plain digits without
    // grouping.
    EXPECT_EQ(line.scale, "stated(7000000000,32)");
    // ASSERT rather than EXPECT, because the next lines dereference the policy. The expected
    // values come from currentPolicy(), so a new policy needs no change here.
    ASSERT_TRUE(line.policy);
    EXPECT_EQ(line.policy->floorBytes, DeepSeekV41ProductMemoryBudget::currentPolicy().minimumBudgetBytes);
    EXPECT_EQ(line.policy->name, DeepSeekV41ProductMemoryBudget::currentPolicy().name);

    DeepSeekV41DecodeRunner product(DeepSeekV41RunnerScale{DeepSeekV41RunnerScale::Product{}});
    EXPECT_EQ(runnerScaleText(product), "product");
}

TEST(TurnStartLine, PinPlanLineComesFromThePlan) {
    MockRunner runner(MockRunner::defaultCapabilities(), {1}, 0);
    TurnStartFacts facts = turnStartFacts(false);
    facts.pinPlan = PinPlan{};
    // The two byte counts differ so that swapped fields would fail; pinsOutputHead keeps the
    // plan's default, false.
    facts.pinPlan->budgetBytes = 5;
    facts.pinPlan->pinnedBytes = 3;
    const RunTraceStart line = turnStartLine(turnStartRequest(ModelID::kimiK3), runner, facts);
    ASSERT_TRUE(line.pinPlan);
    EXPECT_EQ(line.pinPlan->budgetBytes, 5u);
    EXPECT_EQ(line.pinPlan->pinnedBytes, 3u);
    EXPECT_FALSE(line.pinPlan->pinsOutputHead);
}

}  // namespace
}  // namespace corvane
