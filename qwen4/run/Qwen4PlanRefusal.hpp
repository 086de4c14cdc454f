// Why no rung of the Qwen4 ladder fits a turn, as the run error the user reads: the conversation
// reaches past the model's positions, the budget is below the floor plan's need, or the budget
// would do but one array of a pass is larger than the device's largest buffer.
#pragma once

#include <cstdint>

#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

// What a turn asks of the ladder: the ids its prefill feeds, the longest reply, and the positions
// the conversation reaches at the reply's end.
struct Qwen4TurnReach {
    std::int64_t fedTokens = 0;
    std::int64_t replyTokens = 0;
    std::int64_t positions = 0;
};

// For a turn when the ladder found no plan under `declaredBudgetBytes`: promptNotSupported with the
// position text when the reach passes the maximum positions; promptNotSupported with the buffer
// refusal's text when the floor plan fits the budget but not the buffer limit; budgetBelowMinimum
// with the floor plan's required bytes at the turn's reach when the budget does not hold the floor
// at a single position (nothing runs under it); else promptNotSupported naming the turn, what its
// floor plan needs and the budget, with the longest context the budget holds.
RunError qwen4NoRungRefusal(const Qwen4DialLadder& ladder, const Qwen4TurnReach& turn,
                            std::uint64_t declaredBudgetBytes);

}  // namespace corvane
