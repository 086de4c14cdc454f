/*
 * Checks two decode settings at the edges of their rules: the cache size derived from a memory
 * budget, and the accepted queue depths. The cache rule is tested from a table of budgets. The
 * depth rule goes through queueDepthRefusal, which turns the thrown error into a value, so
 * acceptance and refusal are both plain comparisons.
 */
#include "runners/engine/DecodeKnobRules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

TEST(DecodeKnobRules, AStatedCacheIsATenthOfTheBudgetUpTo512MiB) {
    struct Case {
        std::uint64_t budget;
        std::uint64_t cache;
    };
    // The tenth is rounded down, so 9 bytes give 0. 5'368'709'120 is ten times 512 MiB and meets
    // the cap exactly; one byte less gives one byte under it.
    const Case cases[] = {
        {0, 0},
        {9, 0},
        {1'000'000'000, 100'000'000},
        {5'368'709'120, DecodeKnobRules::largestStatedCacheLimitBytes},
        {5'368'709'129, DecodeKnobRules::largestStatedCacheLimitBytes},
        {5'368'709'119, DecodeKnobRules::largestStatedCacheLimitBytes - 1},
        {UINT64_MAX, DecodeKnobRules::largestStatedCacheLimitBytes},
    };
    EXPECT_EQ(DecodeKnobRules::largestStatedCacheLimitBytes, 512ull << 20);
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeKnobRules::statedCacheLimitBytes(c.budget), c.cache) << c.budget;
    }
}

// The refusal's case, or absent when the depth is accepted.
std::optional<RunError::KnobOutOfRange> queueDepthRefusal(std::int64_t depth) {
    try {
        DecodeKnobRules::checkQueueDepth(depth);
        return std::nullopt;
    } catch (const RunError& error) {
        const auto* refused = std::get_if<RunError::KnobOutOfRange>(&error.errorCase());
        // A RunError of another kind fails the test here, since the absent value returned next
        // would otherwise read as acceptance.
        if (!refused) ADD_FAILURE() << "another refusal: " << error.what();
        return refused ? std::optional(*refused) : std::nullopt;
    }
}

TEST(DecodeKnobRules, AQueueDepthOutsideOneToEightIsRefusedNamingTheRange) {
    for (const std::int64_t accepted : {1, 2, 8}) EXPECT_EQ(queueDepthRefusal(accepted), std::nullopt) << accepted;
    for (const std::int64_t refused : {INT64_MIN, -1L, 0L, 9L, INT64_MAX}) {
        const auto refusal = queueDepthRefusal(refused);
        ASSERT_TRUE(refusal) << refused;
        EXPECT_EQ(*refusal, (RunError::KnobOutOfRange{"queueDepth", std::to_string(refused), "1...8"}));
    }
}

}  // namespace
}  // namespace corvane
