/*
 * Prices small requests and checks how the memory plan splits a declared budget into terms, floor
 * padding, headroom and shortfall. The tests build their expected sums from the same length and
 * generation helpers, so they hold for whatever sizes the fixture's configuration gives. One set
 * of inputs goes through three entry points that must agree: a full plan, the bare requirement,
 * and the search for the longest reply a budget allows. The last test takes a plan through JSON
 * and back.
 */
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "deepseek-v4/runner/DeepSeekV4LengthTransient.hpp"
#include "deepseek-v4/runner/tests/V4ConfigFixture.hpp"
#include "model-config/deepseek/DeepSeekV4GenerationMemoryBudget.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

using Plan = DeepSeekV4ProductMemoryPlan;
using v4runnertest::outcomeOf;
using v4runnertest::smallConfig;

constexpr std::uint64_t maxU64 = std::numeric_limits<std::uint64_t>::max();

// The fixed terms of a small request: everything but the pool, cache and pins.
std::uint64_t fixedTerms(const DeepSeekV4Config& config, std::int64_t prompt, std::int64_t reply) {
    // This sum has no overflow check, so it suits only small lengths. The literal is the figure
    // the first test also expects in transientExecutionBytes.
    return 1'800'000'000 + DeepSeekV4LengthTransient::bytes(config, prompt, reply) +
           DeepSeekV4GenerationMemoryBudget::totalBytes(config, prompt, reply) +
           DeepSeekV4GenerationMemoryBudget::largestLayerBytes(config, prompt, reply);
}

TEST(DeepSeekV4ProductMemoryPlan, TermsBelowTheFloorArePaddedToIt) {
    const DeepSeekV4Config config = smallConfig();
    const std::uint64_t fixed = fixedTerms(config, 10, 10);
    // Unsigned subtraction: the fixed terms must stay at or below 1,999,999,999, or the pool wraps
    // to a huge value.
    const std::uint64_t pool = 1'999'999'999 - fixed;  // the terms sum to 1,999,999,999
    const Plan plan = Plan::price(2'000'000'000, config, 10, 10, pool, 0, 0);
    EXPECT_EQ(plan.requiredBudgetBytes, 2'000'000'000u);
    EXPECT_EQ(plan.productFloorPaddingBytes, 1u);
    EXPECT_EQ(plan.headroomBytes, 0u);
    EXPECT_TRUE(plan.fitsDeclaredBudget());
    EXPECT_TRUE(plan.accountsForDeclaredBudget());
    EXPECT_EQ(plan.shortfallBytes(), 0u);
    EXPECT_EQ(plan.transientExecutionBytes, 1'800'000'000u);

    // The engine's example: parts of 1,900,000,000 require the floor with 100,000,000 of padding.
    const Plan padded = Plan::price(5'000'000'000, config, 10, 10, 1'900'000'000 - fixed, 0, 0);
    EXPECT_EQ(padded.productFloorPaddingBytes, 100'000'000u);
    // Headroom is counted from the padded requirement, 5,000,000,000 - 2,000,000,000, and not from
    // the 1,900,000,000 of actual parts.
    EXPECT_EQ(padded.headroomBytes, 3'000'000'000u);
}

TEST(DeepSeekV4ProductMemoryPlan, AShortBudgetIsPricedNotRefused) {
    const DeepSeekV4Config config = smallConfig();
    // Short for any configuration: the fixed terms hold at least 1,800,000,000, and the pool,
    // cache and pins add 700,000,007, which is already 7 bytes over the budget. The sum is also
    // above the floor, so no padding is expected.
    const Plan plan = Plan::price(2'500'000'000, config, 10, 10, 400'000'000, 300'000'000, 7);
    EXPECT_FALSE(plan.fitsDeclaredBudget());
    EXPECT_FALSE(plan.accountsForDeclaredBudget());
    // Headroom stops at zero instead of wrapping below it; the missing amount shows up in
    // shortfallBytes().
    EXPECT_EQ(plan.headroomBytes, 0u);
    EXPECT_EQ(plan.productFloorPaddingBytes, 0u);
    EXPECT_EQ(plan.requiredBudgetBytes, fixedTerms(config, 10, 10) + 700'000'007);
    EXPECT_EQ(plan.shortfallBytes(), plan.requiredBudgetBytes - 2'500'000'000);
    EXPECT_EQ(Plan::requiredBytes(config, 10, 10, 400'000'000, 300'000'000, 7), plan.requiredBudgetBytes);
}

TEST(DeepSeekV4ProductMemoryPlan, ThePrefillAttentionBoundIsRecordedButNotRequired) {
    const DeepSeekV4Config config = smallConfig();
    const Plan plan = Plan::price(maxU64, config, 600, 1, 0, 0, 0);
    EXPECT_GT(plan.unmeasuredPrefillAttentionBoundBytes, 0u);
    EXPECT_EQ(plan.unmeasuredPrefillAttentionBoundBytes, DeepSeekV4LengthTransient::prefillAttentionBound(config, 600));
    // Pool, cache and pins are zero here, so the requirement is the fixed terms or the floor,
    // whichever is larger. Adding the attention bound to the requirement would break this
    // equality.
    EXPECT_EQ(plan.requiredBudgetBytes, std::max<std::uint64_t>(fixedTerms(config, 600, 1), 2'000'000'000));
    EXPECT_TRUE(plan.accountsForDeclaredBudget());
}

TEST(DeepSeekV4ProductMemoryPlan, OverflowsNameTheTermBeingAdded) {
    const DeepSeekV4Config config = smallConfig();
    const auto required = [&](std::uint64_t pool, std::uint64_t cache, std::uint64_t pinned) {
        // Captures by value, because pool, cache and pinned are gone once the outer lambda has
        // returned.
        return [=] { return Plan::requiredBytes(config, 10, 10, pool, cache, pinned); };
    };
    EXPECT_EQ(outcomeOf(required(maxU64, 0, 0)),
              "V4 routed-expert pool makes the product memory requirement exceed UInt64.max");
    EXPECT_EQ(outcomeOf(required(0, maxU64, 0)), "V4 MLX cache makes the product memory requirement exceed UInt64.max");
    EXPECT_EQ(outcomeOf(required(0, 0, maxU64)),
              "V4 pinned deterministic weights makes the product memory requirement exceed UInt64.max");
    // The two halves alone add up to maxU64 - 1, which fits. With the fixed terms already in the
    // sum, the pool still fits and the cache tips it over, so this also pins the order in which
    // terms are added.
    EXPECT_EQ(outcomeOf(required(maxU64 / 2, maxU64 / 2, 0)),
              "V4 MLX cache makes the product memory requirement exceed UInt64.max");
    // An empty prompt is refused with the generation budget's own message, not as an overflow.
    EXPECT_EQ(outcomeOf([&] { return Plan::requiredBytes(config, 0, 10, 0, 0, 0); }),
              "generation memory requires at least one prompt token");
}

TEST(DeepSeekV4ProductMemoryPlan, TheLongestFittingReply) {
    DeepSeekV4Config config = smallConfig();
    config.maximumPositionCount = 700;
    // The 2,500,000,000 pool lifts the price above the 2,000,000,000 floor. Under the floor,
    // padding would give different reply lengths the same price.
    const std::uint64_t oneTokenBudget = Plan::requiredBytes(config, 10, 1, 2'500'000'000, 0, 0);
    EXPECT_EQ(Plan::largestFittingTokenCount(oneTokenBudget - 1, config, 10, 2'500'000'000, 0, 0), 0);
    // The last generated token takes no position, so 10 + 691 - 1 = 700 just reaches the limit. By
    // the same sum a prompt of 700 leaves one token and a prompt of 701 none.
    EXPECT_EQ(Plan::largestFittingTokenCount(maxU64, config, 10, 0, 0, 0), 691);  // up to the position limit
    EXPECT_EQ(Plan::largestFittingTokenCount(maxU64, config, 700, 0, 0, 0), 1);
    EXPECT_EQ(Plan::largestFittingTokenCount(maxU64, config, 701, 0, 0, 0), 0);
    // The search answers 0 for an empty prompt, where requiredBytes throws.
    EXPECT_EQ(Plan::largestFittingTokenCount(maxU64, config, 0, 0, 0, 0), 0);

    // A budget that ends between two reply lengths: the last one that fits, and one more does not.
    const std::uint64_t budget = Plan::requiredBytes(config, 10, 300, 2'500'000'000, 0, 0);
    const std::int64_t longest = Plan::largestFittingTokenCount(budget, config, 10, 2'500'000'000, 0, 0);
    EXPECT_GE(longest, 300);
    EXPECT_LE(Plan::requiredBytes(config, 10, longest, 2'500'000'000, 0, 0), budget);
    // At 691 the position limit ends the search, not the budget, so the next length proves nothing
    // about the price.
    if (longest < 691) {
        EXPECT_GT(Plan::requiredBytes(config, 10, longest + 1, 2'500'000'000, 0, 0), budget);
    }
}

TEST(DeepSeekV4ProductMemoryPlan, JSONCarriesTheTwelveKeysInOrder) {
    const Plan plan = Plan::price(9'000'000'000, smallConfig(), 600, 70, 5, 6, 7);
    // ordered_json keeps the order in which keys were inserted. The plain json used further down
    // sorts its keys and could not show it.
    nlohmann::ordered_json encoded = plan;
    std::vector<std::string> keys;
    for (const auto& item : encoded.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"declaredBudgetBytes", "transientExecutionBytes", "lengthTransientBytes",
                                              "unmeasuredPrefillAttentionBoundBytes", "retainedStateBytes",
                                              "replacementLayerStateBytes", "expertPoolBytes", "mlxCacheBytes",
                                              "pinnedDeterministicBytes", "productFloorPaddingBytes",
                                              "requiredBudgetBytes", "headroomBytes"}));
    const nlohmann::json plain = plan;
    EXPECT_EQ(plain.get<Plan>(), plan);

    nlohmann::json withoutOptional = plain;
    // These two keys may be absent and then read as zero, while the other fields keep their stored
    // values.
    withoutOptional.erase("lengthTransientBytes");
    withoutOptional.erase("unmeasuredPrefillAttentionBoundBytes");
    const Plan decoded = withoutOptional.get<Plan>();
    EXPECT_EQ(decoded.lengthTransientBytes, 0u);
    EXPECT_EQ(decoded.unmeasuredPrefillAttentionBoundBytes, 0u);
    EXPECT_EQ(decoded.headroomBytes, plan.headroomBytes);

    nlohmann::json withoutHeadroom = plain;
    // Unlike those two, headroom must be present: leaving it out is a read error, not a zero.
    withoutHeadroom.erase("headroomBytes");
    EXPECT_THROW(withoutHeadroom.get<Plan>(), StrictReadError);
}

}  // namespace
}  // namespace corvane
