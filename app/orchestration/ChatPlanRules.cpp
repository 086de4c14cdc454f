/*
 * Pure integer arithmetic in which both functions answer at least 1, whatever the inputs.
 */
#include "app/orchestration/ChatPlanRules.hpp"

#include <algorithm>

namespace corvane {

std::int64_t qwen4ResponseTokenCeiling(std::optional<std::int64_t> positionsThatFit, std::int64_t promptTokens,
                                       std::int64_t runnerMaximum) {
    if (!positionsThatFit) return 1;
    // An empty prompt still counts as one position. With 4096 positions and 100 prompt tokens,
    // 3997 remain, which a runner maximum of 2048 cuts to 2048.
    const std::int64_t used = std::max<std::int64_t>(promptTokens, 1);
    std::int64_t remaining = 0;
    // A count that overflows (no real ladder gives one) answers 1 like a failed planning.
    if (__builtin_sub_overflow(*positionsThatFit, used, &remaining) ||
        __builtin_add_overflow(remaining, std::int64_t{1}, &remaining))
        return 1;
    // The inner max keeps the upper bound from falling below 0, as std::clamp requires.
    const std::int64_t bounded = std::clamp<std::int64_t>(remaining, 0, std::max<std::int64_t>(runnerMaximum, 0));
    return std::max<std::int64_t>(bounded, 1);
}

std::int64_t boundedResponseTokenCeiling(std::int64_t prepared, std::int64_t runnerMaximum) {
    const std::int64_t bounded = std::min(prepared, runnerMaximum);
    return bounded < 1 ? 1 : bounded;
}

}  // namespace corvane
