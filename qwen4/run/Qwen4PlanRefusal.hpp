// Why no rung of the Qwen4 ladder fits a turn, as the run error the user reads: the conversation
// reaches past the model's positions, the budget is below the floor plan's need, or the budget
// would do but one array of a pass is larger than the device's largest buffer.
#pragma once

#include <cstdint>

#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

// For a turn that reaches `reach` positions under `declaredBudgetBytes` when the ladder found no
// plan: promptNotSupported with the position text when the reach passes the maximum positions;
// promptNotSupported with the buffer refusal's text when the floor plan fits the budget but not the
// buffer limit; else budgetBelowMinimum with the floor plan's required bytes at budget 0.
RunError qwen4NoRungRefusal(const Qwen4DialLadder& ladder, std::int64_t reach, std::uint64_t declaredBudgetBytes);

}  // namespace corvane
