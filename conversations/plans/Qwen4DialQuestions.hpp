// The questions budget plans ask of a Qwen4 rung ladder: one rung's plan for a conversation
// length, its envelope, the floor with its read-ahead, and the longest conversation a rung admits.
#pragma once

#include <cstdint>
#include <optional>

#include "conversations/plans/MemoryProfile.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"

namespace corvane {

// The rung's plan with the policy's positions set to min(the configuration's maximum, max(1,
// `positions`)) and no stated pass size.
Qwen4MemoryPlan qwen4RungPlan(const Qwen4DialProfile& profile, Qwen4MemoryRung rung, std::int64_t positions);
// That plan's total, transient execution and cache bytes together (saturating).
std::uint64_t qwen4RungEnvelopeBytes(const Qwen4DialProfile& profile, Qwen4MemoryRung rung, std::int64_t positions);
// The floor rung's envelope at the profile's positions plus the ladder's floor read-ahead
// allowance (saturating).
std::uint64_t qwen4FloorBudgetWithReadAheadBytes(const Qwen4DialProfile& profile);
// The longest conversation in tokens that the rung admits within the budget; absent when none.
std::optional<std::int64_t> qwen4LongestConversation(const Qwen4DialProfile& profile, Qwen4MemoryRung rung,
                                                     std::uint64_t budgetBytes);

}  // namespace corvane
