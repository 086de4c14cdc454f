// The built-in V4.1 product policies, the longest context a budget allows, the dense read-ahead
// grant and the published releases.
#include <gtest/gtest.h>

#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "deepseek-v41/runner/DeepSeekV41Release.hpp"

namespace corvane {
namespace {

using namespace DeepSeekV41ProductMemoryBudget;

TEST(V41ProductPolicy, LinuxStatesNoProcessLimitSoTheMacOSPolicyApplies) {
    EXPECT_EQ(currentPolicy().name, "macOS");
    // Addresses are compared, not values: the selector must hand out the shared built-in instance
    // and not a copy.
    EXPECT_EQ(&policy(true), &Policy::macOS());
    EXPECT_EQ(&policy(false), &Policy::iOS());
    EXPECT_EQ(currentPolicy().minimumBudgetBytes, 3'410'000'000u);
    EXPECT_EQ(currentPolicy().transientExecutionBytes, 3'200'000'000u);
    EXPECT_EQ(currentPolicy().pinnedTransientExecutionBytes, 5'200'000'000u);
    EXPECT_EQ(currentPolicy().envelopePassTokens, 768);
}

TEST(V41ProductPolicy, BuiltInPoliciesCarryTheirFiguresAndBuildTheSlabLadder) {
    const Policy& mac = Policy::macOS();
    const Policy& ios = Policy::iOS();
    EXPECT_EQ(mac.expertSlabSlotLadder, (std::vector<std::int64_t>{8, 12, 20}));
    EXPECT_EQ(ios.expertSlabSlotLadder, (std::vector<std::int64_t>{8, 12, 20}));
    // An unset optional means no bound on the pass length and no separate operand price, which
    // differs from a stored 0.
    EXPECT_FALSE(mac.maximumPassTokens.has_value());
    EXPECT_EQ(ios.maximumPassTokens, 512);
    EXPECT_FALSE(mac.liveGatherOperandTokens.has_value());
    EXPECT_EQ(ios.liveGatherOperandTokens, 1);
    // The measured figures set the read-ahead slack of each tier: 3,200,000,000 - 1,100,000,000 =
    // 2,100,000,000 unpinned and 5,200,000,000 - 3,600,000,000 = 1,600,000,000 pinned. Changing
    // one moves the boundaries in the grant cases below.
    EXPECT_EQ(mac.measuredTransientBytes, 1'100'000'000u);
    EXPECT_EQ(mac.measuredPinnedTransientBytes, 3'600'000'000u);
    EXPECT_EQ(ios.pinnedTransientBytesPerBlock, 80'000'000u);
    EXPECT_TRUE(ios.isExperimental);
    EXPECT_FALSE(mac == ios);
    EXPECT_TRUE(retiredDefaultBudgets().contains(3'400'000'000u));
    EXPECT_EQ(retiredDefaultBudgets().size(), 1u);
}

TEST(V41ProductPolicy, LadderKeepsDistinctCandidatesAboveTheBaseInOrderAndMeasuredFiguresDefault) {
    PolicyFields fields;
    fields.name = "test";
    fields.transientExecutionBytes = 10;
    fields.pinnedTransientExecutionBytes = 20;
    fields.minimumBudgetBytes = 1;
    fields.floorPromptTokens = fields.floorNewTokens = fields.envelopePassTokens = 1;
    fields.expertReadAhead = 1;
    // Four is the smallest pool that a read-ahead of 1 permits, since the pool must exceed 3 x 1.
    fields.expertPoolSlots = 4;
    fields.headWindowRows = 1;
    fields.expertSlabSlotsPerProjection = 8;
    // The base of 8 leads the ladder. Of the candidates, 4 and 8 are dropped for not being above
    // it, the second 20 is a duplicate, and the remaining 12 and 20 are sorted, as the slab climbs
    // in ascending order.
    fields.expertSlabSlotCandidates = {20, 4, 12, 8, 20};
    const Policy policy(fields);
    EXPECT_EQ(policy.expertSlabSlotLadder, (std::vector<std::int64_t>{8, 12, 20}));
    // Measured figures that are left unset take the declared transients, so such a policy has no
    // slack to grant for read-ahead.
    EXPECT_EQ(policy.measuredTransientBytes, 10u);
    EXPECT_EQ(policy.measuredPinnedTransientBytes, 20u);
}

// The constructor ends the process instead of throwing, so the check runs in a child process and
// the text is matched against its error output. The other fields repeat valid values, which leaves
// the pool size, 18 against a required more than 18, as the broken rule.
TEST(V41ProductPolicyDeathTest, APolicyBreakingAnInvariantStopsTheProcess) {
    PolicyFields fields;
    fields.name = "broken";
    fields.transientExecutionBytes = 10;
    fields.pinnedTransientExecutionBytes = 20;
    fields.minimumBudgetBytes = 1;
    fields.floorPromptTokens = fields.floorNewTokens = fields.envelopePassTokens = 1;
    fields.expertReadAhead = 6;
    fields.expertPoolSlots = 18;  // not above 3 x 6
    fields.headWindowRows = 1;
    fields.expertSlabSlotsPerProjection = 8;
    EXPECT_DEATH(Policy{fields}, "pool slots");
}

struct ContextCase {
    const char* name;
    bool mac;
    std::uint64_t budget;
    std::int64_t tokens;
};

class V41LongestContext : public testing::TestWithParam<ContextCase> {};

// A budget at or below the policy minimum gives the floor context. Above it, each full stride of
// bytes adds one position, up to the position limit.
TEST_P(V41LongestContext, FollowsTheFloorAndTheBytesPerToken) {
    const ContextCase& c = GetParam();
    EXPECT_EQ(maximumContextTokens(c.budget, c.mac ? Policy::macOS() : Policy::iOS()), c.tokens);
}

// On macOS the floor is 1,023 positions and the stride 4,638 bytes. For 5,000,000,000 bytes:
// 1,590,000,000 / 4,638 = 342,820 whole strides, plus 1,023 = 343,843. The limit of 1,048,576 is
// reached after 1,047,553 strides, or 4,858,550,814 bytes above the minimum, and a larger budget
// adds nothing.
INSTANTIATE_TEST_SUITE_P(Budgets, V41LongestContext,
                         testing::Values(ContextCase{"macMinimum", true, 3'410'000'000, 1'023},
                                         ContextCase{"macBelowMinimum", true, 1, 1'023},
                                         ContextCase{"macOneStrideMore", true, 3'410'004'638, 1'024},
                                         ContextCase{"macOneByteShortOfAStride", true, 3'410'004'637, 1'023},
                                         ContextCase{"macFiveGigabytes", true, 5'000'000'000, 343'843},
                                         ContextCase{"macCap", true, 8'268'550'814, 1'048'576},
                                         ContextCase{"macOneByteShortOfTheCap", true, 8'268'550'813, 1'048'575},
                                         ContextCase{"macLargest", true, UINT64_MAX, 1'048'576},
                                         ContextCase{"iosMinimum", false, 1'900'000'000, 575}),
                         [](const testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.name); });

struct GrantCase {
    const char* name;
    bool mac;
    bool pinned;
    std::uint64_t requested;
    std::uint64_t granted;
};

class V41DenseReadAheadGrant : public testing::TestWithParam<GrantCase> {};

// The result is either the full request or 0, never a part of it, so a caller can take any nonzero
// grant as the size it asked for.
TEST_P(V41DenseReadAheadGrant, GrantsAllOrNothingOfTheTierSlack) {
    const GrantCase& c = GetParam();
    EXPECT_EQ(grantedDenseReadAheadBytes(c.requested, c.mac ? Policy::macOS() : Policy::iOS(), c.pinned), c.granted);
}

// The pairs sit on each boundary: macOS has 2,100,000,000 bytes of slack unpinned and
// 1,600,000,000 pinned, while the iOS cases meet the same 600,000,000 limit in both tiers.
INSTANTIATE_TEST_SUITE_P(Grants, V41DenseReadAheadGrant,
                         testing::Values(GrantCase{"macUnpinnedWhole", true, false, 2'100'000'000, 2'100'000'000},
                                         GrantCase{"macUnpinnedOneByteMore", true, false, 2'100'000'001, 0},
                                         GrantCase{"macPinnedWhole", true, true, 1'600'000'000, 1'600'000'000},
                                         GrantCase{"macPinnedOneByteMore", true, true, 1'600'000'001, 0},
                                         GrantCase{"iosEither", false, false, 600'000'000, 600'000'000},
                                         GrantCase{"iosPinnedOneByteMore", false, true, 600'000'001, 0},
                                         GrantCase{"nothingAsked", true, false, 0, 0}),
                         [](const testing::TestParamInfo<GrantCase>& info) { return std::string(info.param.name); });

// The list order is part of the expectation, since entries are read by index. The description
// shortens the source revision to its first eight characters.
TEST(V41Release, ListsTheTwoReleasesAndDescribesThem) {
    ASSERT_EQ(DeepSeekV41Release::all().size(), 2u);
    EXPECT_EQ(DeepSeekV41Release::all()[0].name, "original");
    EXPECT_EQ(DeepSeekV41Release::all()[1].name, "1017");
    EXPECT_EQ(DeepSeekV41Release::all()[0].description(),
              "DeepSeek V4.1 Flash original (deepseek-ai/DeepSeek-V4.1-Flash@df42c109)");
    EXPECT_EQ(DeepSeekV41Release::all()[1].publicationRepository, "selvarek/DeepSeek-V4.1-Flash-1017-corvane");
}

TEST(V41Release, LooksUpNamesExactlyRepositoriesIgnoringCaseAndRevisionsExactly) {
    EXPECT_EQ(DeepSeekV41Release::named("1017")->sourceRevision, "08c8657f02291e11b6f6b63e0e16014f8e748518");
    // Release names are case-sensitive, unlike repositories, so "Original" finds nothing.
    EXPECT_FALSE(DeepSeekV41Release::named("Original").has_value());
    const auto found =
        DeepSeekV41Release::matching("DEEPSEEK-AI/DEEPSEEK-V4.1-FLASH", "df42c109f1defefcbfcedbe7d905718a12266e40");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "original");
    // The repository is spelled correctly here, so the upper-case revision alone causes the miss.
    EXPECT_FALSE(
        DeepSeekV41Release::matching("deepseek-ai/DeepSeek-V4.1-Flash", "DF42C109F1DEFEFCBFCEDBE7D905718A12266E40")
            .has_value());
}

// Starts from an identity that matches and then breaks one condition per copy: the shape, the
// presence of a revision, and the count of sources. Each copy comes from the original, so no
// failure can be put down to an earlier change.
TEST(V41Release, MatchesAnIndexIdentityOnlyOfOneSourceWithARevision) {
    ArtifactIndexIdentity identity;
    identity.shape = ArtifactIndexShape::singleSourceUnits;
    identity.repositories = {{"deepseek-ai/DeepSeek-V4.1-Flash-1017", "08c8657f02291e11b6f6b63e0e16014f8e748518", {}}};
    EXPECT_EQ(DeepSeekV41Release::matching(identity)->name, "1017");
    ArtifactIndexIdentity totals = identity;
    totals.shape = ArtifactIndexShape::singleSourceTotals;
    EXPECT_FALSE(DeepSeekV41Release::matching(totals).has_value());
    ArtifactIndexIdentity noRevision = identity;
    noRevision.repositories[0].revision.reset();
    EXPECT_FALSE(DeepSeekV41Release::matching(noRevision).has_value());
    ArtifactIndexIdentity two = identity;
    // The second source repeats the first exactly, which shows that the count matters even when
    // both entries would name the same release.
    two.repositories.push_back(two.repositories[0]);
    EXPECT_FALSE(DeepSeekV41Release::matching(two).has_value());
}

}  // namespace
}  // namespace corvane
