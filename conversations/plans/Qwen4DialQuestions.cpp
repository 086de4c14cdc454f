/*
 * Answers questions about a Qwen4 ladder by making a rung's plan and reading its required budget,
 * or by asking the ladder directly. The profile is only read; each answer is worked out afresh.
 */
#include "conversations/plans/Qwen4DialQuestions.hpp"

#include <algorithm>

#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {

Qwen4MemoryPlan qwen4RungPlan(const Qwen4DialProfile& profile, Qwen4MemoryRung rung, std::int64_t positions) {
    const Qwen4DialLadder& ladder = profile.ladder;
    // The outer max still gives 1 if the configuration's maximum is below 1. With a maximum of
    // 1,000, a request for 5,000 becomes 1,000 and one for -3 becomes 1.
    Qwen4MemoryPolicy policy = ladder.policy.withMaximumPositions(
        std::max<std::int64_t>(1, std::min(ladder.config.maximumPositionCount, std::max<std::int64_t>(1, positions))));
    // Cleared on the local policy, so the profile's ladder keeps its own.
    policy.statedPassTokens = 0;
    return Qwen4MemoryPlan::make(rung, ladder.census, ladder.config, policy);
}

std::uint64_t qwen4RungEnvelopeBytes(const Qwen4DialProfile& profile, Qwen4MemoryRung rung, std::int64_t positions) {
    return qwen4RungPlan(profile, rung, positions).requiredBudgetBytes();
}

std::uint64_t qwen4FloorBudgetWithReadAheadBytes(const Qwen4DialProfile& profile) {
    const std::uint64_t floor =
        profile.ladder.plan(Qwen4MemoryRung::floor, profile.positions, std::uint64_t{0}).requiredBudgetBytes();
    return bytes::saturatingAdd(floor, profile.ladder.floorStreamingAllowanceBytes());
}

std::optional<std::int64_t> qwen4LongestConversation(const Qwen4DialProfile& profile, Qwen4MemoryRung rung,
                                                     std::uint64_t budgetBytes) {
    return profile.ladder.largestFittingPositions(rung, budgetBytes);
}

}  // namespace corvane
