// The stated scale's price of a V4 run: every term in the sum, a price that grows with the prompt,
// the window and compressed caches at full size (a valid but wide window passes a budget that the
// run would otherwise have passed only while running), a geometry too large for 64 bits refused
// with the term named, and the refusal's figures.
#include "deepseek-v4/runner/DeepSeekV4StatedMemoryPlan.hpp"

#include <gtest/gtest.h>

#include "deepseek-v4/runner/tests/V4ConfigFixture.hpp"
#include "model-config/deepseek/DeepSeekV4GenerationMemoryBudget.hpp"

namespace corvane {
namespace {

using namespace v4runnertest;

DeepSeekV4StatedMemoryPlan::Holdings holdings() {
    DeepSeekV4StatedMemoryPlan::Holdings h;
    h.residentBytes = 50'000'000;
    h.readArenaBytes = 23'000'000;
    h.readAheadBytes = 1'000'000;
    h.cacheBytes = 8'000'000;
    h.pinnedBytes = 0;
    h.outputHeadWindowBytes = 2'000'000;
    return h;
}

TEST(DeepSeekV4StatedMemoryPlan, TheRequirementIsEveryTermWithTheRuntimeAllowance) {
    const DeepSeekV4Config config = smallConfig();
    const auto plan = DeepSeekV4StatedMemoryPlan::price(config, 300, 20, holdings());
    EXPECT_EQ(plan.generationStateBytes, DeepSeekV4GenerationMemoryBudget::totalBytes(config, 300, 20));
    EXPECT_EQ(plan.replacementLayerStateBytes, DeepSeekV4GenerationMemoryBudget::largestLayerBytes(config, 300, 20));
    EXPECT_EQ(plan.passTransientBytes, DeepSeekV4StatedMemoryPlan::passTransient(config, 300, 20));
    // Half the experts' per-token intermediates (2 routed and 1 shared of width 32) over the prompt.
    // Half the experts' per-token intermediates (2 routed and 1 shared of width 32) over the prompt,
    // and at least 8 MiB of worker scratch (one worker here).
    EXPECT_EQ(plan.allocatorSlackBytes, 300u * (2 * 32 * 8 + 32 * 6) + (8u << 20));
    EXPECT_EQ(DeepSeekV4StatedMemoryPlan::allocatorSlack(config, 300, 1), plan.allocatorSlackBytes);
    EXPECT_EQ(DeepSeekV4StatedMemoryPlan::allocatorSlack(config, 300, 16), 300u * (2 * 32 * 8 + 32 * 6) + (16u << 20));
    EXPECT_EQ(plan.passRoomBytes(), plan.passTransientBytes + plan.allocatorSlackBytes);
    // The larger float32 operand of the router (E x 64) and a hyper-connection function (2 x 4 by
    // 2 x 64), and thirty-two float32 rows of the widest stage row: the stream of 2 x 64.
    EXPECT_EQ(plan.stepArenaBytes, (std::max<std::uint64_t>(config.routedExpertCount * 64, 8 * 128) + 128 * 32) * 4);
    const auto& h = plan.holdings;
    EXPECT_EQ(plan.requiredBytes, h.residentBytes + plan.generationStateBytes + plan.replacementLayerStateBytes +
                                      plan.passTransientBytes + plan.allocatorSlackBytes + h.readArenaBytes +
                                      h.readAheadBytes + h.cacheBytes + h.pinnedBytes + h.outputHeadWindowBytes +
                                      plan.stepArenaBytes + DeepSeekV4StatedMemoryPlan::runtimeAllowanceBytes);
}

// A window of the vocabulary's rows at most: FP8 bytes and float32 values per element, and the logits.
TEST(DeepSeekV4StatedMemoryPlan, TheOutputHeadWindowHoldsAtMostTheVocabularysRows) {
    const DeepSeekV4Config config = smallConfig();  // 100 ids of hidden 64
    EXPECT_EQ(DeepSeekV4StatedMemoryPlan::outputHeadWindow(config, 4096), 100u * 64 * 5 + 100 * 4);
    EXPECT_EQ(DeepSeekV4StatedMemoryPlan::outputHeadWindow(config, 10), 10u * 64 * 5 + 100 * 4);
}

TEST(DeepSeekV4StatedMemoryPlan, ThePassTransientGrowsWithThePromptFromTheFirstToken) {
    const DeepSeekV4Config config = smallConfig();
    std::uint64_t previous = 0;
    for (const std::int64_t prompt : {1, 64, 512, 513, 2048, 3450}) {
        const std::uint64_t bytes = DeepSeekV4StatedMemoryPlan::passTransient(config, prompt, 1);
        EXPECT_GT(bytes, previous) << prompt << " prompt tokens";
        previous = bytes;
    }
}

TEST(DeepSeekV4StatedMemoryPlan, WideWindowsArePricedAtFullSizeAndTooWideOnesAreRefusedNamingTheRule) {
    struct Case {
        const char* name;
        std::int64_t window;
        std::int64_t positions;
        std::uint64_t budget;
        bool fits;
    };
    const std::int64_t widest = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {
        {"the small window fits", 128, 4096, 1'073'741'824, true},
        {"a window of 600,000 passes 512 MiB", 600'000, 1'000'000, 536'870'912, false},
        {"a window of 10^6 passes 512 MiB", 1'000'000, 1'000'000, 536'870'912, false},
        {"a window of 2^31 - 1 passes 64 GiB", widest, widest, 64ull << 30, false},
    };
    for (const Case& c : cases) {
        DeepSeekV4Config config = smallConfig();
        config.slidingWindow = c.window;
        config.maximumPositionCount = c.positions;
        const std::string outcome =
            outcomeOf([&] { return DeepSeekV4StatedMemoryPlan::price(config, 3450, 16, holdings()).requiredBytes; });
        ASSERT_TRUE(outcome.starts_with("value ")) << c.name << ": " << outcome;
        const std::uint64_t required = std::stoull(outcome.substr(6));
        EXPECT_EQ(required <= c.budget, c.fits) << c.name << ": " << required;
    }
    // Dimensions whose product leaves 64 bits: refused with the rule, not wrapped.
    DeepSeekV4Config huge = smallConfig();
    huge.slidingWindow = maxInt / 2;
    huge.maximumPositionCount = maxInt / 2;
    huge.attentionHeadDimension = 1 << 20;
    const std::string refusal =
        outcomeOf([&] { return DeepSeekV4StatedMemoryPlan::price(huge, 3450, 16, holdings()).requiredBytes; });
    EXPECT_FALSE(refusal.starts_with("value ")) << refusal;
    EXPECT_TRUE(refusal.find("exceed") != std::string::npos || refusal.find("overflow") != std::string::npos)
        << refusal;
}

TEST(DeepSeekV4StatedMemoryPlan, TheRefusalStatesTheRequestTheFiguresAndTheBudget) {
    const auto plan = DeepSeekV4StatedMemoryPlan::price(smallConfig(), 300, 20, holdings());
    const std::string text = plan.refusal(plan.requiredBytes - 1);
    EXPECT_TRUE(text.starts_with("the prompt of 300 tokens with a reply of 20 tokens needs ")) << text;
    EXPECT_NE(text.find(std::to_string(plan.requiredBytes) + " bytes"), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(plan.requiredBytes - 1) + " bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("generation state"), std::string::npos) << text;
    EXPECT_NE(text.find("pass transient"), std::string::npos) << text;
}

TEST(DeepSeekV4StatedMemoryPlan, ARequestWithoutPromptOrReplyIsRefused) {
    EXPECT_EQ(outcomeOf([] { return DeepSeekV4StatedMemoryPlan::passTransient(smallConfig(), 0, 1); }),
              "the V4 stated memory plan needs a prompt and a reply of at least one token");
}

}  // namespace
}  // namespace corvane
