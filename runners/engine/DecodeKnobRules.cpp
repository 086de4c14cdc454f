/*
 * Holds the default cache allowance and the range checks on knobs.
 */
#include "runners/engine/DecodeKnobRules.hpp"

#include <algorithm>

#include "runs/contract/RunError.hpp"

namespace corvane::DecodeKnobRules {

std::uint64_t statedCacheLimitBytes(std::uint64_t declaredBudgetBytes) {
    // A budget of 4,000,000,000 bytes gives 400,000,000, while 8,000,000,000 would give
    // 800,000,000 and is held to the cap of 536,870,912.
    return std::min(declaredBudgetBytes / 10, largestStatedCacheLimitBytes);
}

void refuse(const std::string& name, std::int64_t value, const std::string& allowed) {
    throw RunError(RunError::KnobOutOfRange{name, std::to_string(value), allowed});
}

void checkQueueDepth(std::int64_t queueDepth) {
    if (queueDepth < 1 || queueDepth > 8) refuse("queueDepth", queueDepth, "1...8");
}

}  // namespace corvane::DecodeKnobRules
