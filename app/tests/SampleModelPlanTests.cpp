// The dial's plan over the sample is the plan its runner is given elsewhere: for budgets from the
// sample's floor to far past the model, the budget plan of the sample's measured profile pins what
// the K3 turn price's plan pins (the terminal chat's and the decode bench's), byte for byte, and
// never the globals bundle, which the K3 runner does not hold.
#include <gtest/gtest.h>

#include <vector>

#include "app/sample/SampleModelMemory.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/runner/K3TurnPrice.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(SampleModelPlan, TheDialsPlanIsTheTurnPricesPlan) {
    const k3generator::PublishedTinyK3 published = k3generator::cachedPublishedUnitTinyK3(1);
    const TemporaryFolder preparation("corvane-sample-plan-");
    ArtifactReference reference;
    reference.root = published.plain->root;
    const SampleModelMemory memory = SampleModelMemory::measure(reference, preparation.path());
    constexpr std::int64_t newTokens = 16;
    constexpr std::uint64_t holdings = 96ull << 20;
    const MemoryProfile profile = memory.memoryProfile(holdings, newTokens);

    const K3TurnPrice price{profile.census, profile.expertPoolBytes, profile.workingSetReserveBytes};
    EXPECT_EQ(price, K3TurnPricing::price(
                         memory.profile,
                         PricedProcessHoldings::firstPrice(holdings + SampleModelMemory::entryWindowGrowthBytes,
                                                           PricedProcessHoldings::windowMarginBytes),
                         SampleModelMemory::entryPromptTokens, newTokens))
        << "the entry's figures are the turn price's";

    const std::uint64_t floor = price.floor().totalBytes();
    std::vector<std::uint64_t> budgets{floor};
    std::uint64_t running = floor;
    for (const std::uint64_t stored : price.census.layerStoredBytes()) {
        budgets.push_back(running + stored / 2);
        running += stored;
        budgets.push_back(running);
    }
    budgets.push_back(running + price.census.globalsStoredBytes());
    budgets.push_back(running + (6ull << 30));
    for (const std::uint64_t budget : budgets) {
        SCOPED_TRACE(budget);
        const BudgetPlan plan(ModelID::kimiK3, "Kimi K3", profile, budget, newTokens, 1ull << 40, std::nullopt, 1);
        ASSERT_TRUE(plan.pinPlan);
        EXPECT_EQ(plan.pinPlan, planK3Turn(price, budget, 1, newTokens));
        EXPECT_FALSE(plan.pinPlan->pinnedGlobals);
    }
    const BudgetPlan all(ModelID::kimiK3, "Kimi K3", profile, budgets.back(), newTokens, 1ull << 40, std::nullopt, 1);
    EXPECT_EQ(all.pinnedLayerCount(), static_cast<std::int64_t>(price.census.layerCount()));
    EXPECT_EQ(all.bytesReadPerToken(), price.census.globalsBytesReadPerToken() +
                                           price.census.routedExpertBytesPerToken() +
                                           price.census.unattributedDeterministicBytesPerToken())
        << "every layer pinned, a later token reads the globals and the routed experts";
}

}  // namespace
}  // namespace corvane
