/*
 * Checks the two pure functions that bound how many tokens a reply may have, one from the
 * positions that fit and one from a ceiling already prepared. Both hold the result between 1 and
 * the runner's maximum, and the tables concentrate on those two ends.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/orchestration/ChatPlanRules.hpp"

namespace corvane {
namespace {

struct ChatPlanCeilingCase {
    const char* name;
    std::optional<std::int64_t> positions;
    std::int64_t promptTokens;
    std::int64_t runnerMaximum;
    std::int64_t expected;
};

class ChatPlanCeilings : public ::testing::TestWithParam<ChatPlanCeilingCase> {};

TEST_P(ChatPlanCeilings, Qwen4ReplyCeiling) {
    const auto& c = GetParam();
    EXPECT_EQ(qwen4ResponseTokenCeiling(c.positions, c.promptTokens, c.runnerMaximum), c.expected);
}

// The count is positions - prompt + 1, so 100 - 91 + 1 = 10. An empty prompt counts as one token,
// giving 100, and 50 - 91 + 1 = -40 is raised to 1.
INSTANTIATE_TEST_SUITE_P(
    All, ChatPlanCeilings,
    ::testing::Values(
        // The prompt fills all but 9 of the positions that fit: 10 new tokens.
        ChatPlanCeilingCase{"allButNinePositions", 100, 91, 4096, 10},
        ChatPlanCeilingCase{"runnerMaximumBounds", 100, 91, 8, 8},
        ChatPlanCeilingCase{"promptCountsAtLeastOne", 100, 0, 4096, 100},
        ChatPlanCeilingCase{"nothingFitsGivesOne", 50, 91, 4096, 1},
        ChatPlanCeilingCase{"planningFailedGivesOne", std::nullopt, 10, 4096, 1},
        ChatPlanCeilingCase{"overflowGivesOne", std::numeric_limits<std::int64_t>::min(), 10, 4096, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero and negative ceilings become 1, so a reply can hold at least one token.
TEST(ChatPlanRules, PreparedCeilingIsBoundedByTheRunner) {
    EXPECT_EQ(boundedResponseTokenCeiling(50, 100), 50);
    EXPECT_EQ(boundedResponseTokenCeiling(500, 100), 100);
    EXPECT_EQ(boundedResponseTokenCeiling(0, 100), 1);
    EXPECT_EQ(boundedResponseTokenCeiling(-5, 100), 1);
}

}  // namespace
}  // namespace corvane
