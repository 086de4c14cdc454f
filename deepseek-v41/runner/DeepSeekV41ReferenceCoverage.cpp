/*
 * Derives the last position a run reached from its token counts and compares it with the last
 * compared position.
 */
#include "deepseek-v41/runner/DeepSeekV41ReferenceCoverage.hpp"

#include <algorithm>
#include <limits>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

DeepSeekV41ReferenceCoverage DeepSeekV41ReferenceCoverage::of(std::int64_t promptTokens, std::int64_t generatedTokens,
                                                              std::int64_t comparedThroughPosition) {
    DeepSeekV41ReferenceCoverage coverage;
    coverage.comparedThroughPosition = comparedThroughPosition;
    if (generatedTokens > 0) {
        const std::int64_t prompt = std::max<std::int64_t>(promptTokens, 0);
        // The last generated id is never fed back, so 5 prompt ids and 3 generated ones end at
        // position 5 + 3 - 2 = 6. An overflowing sum saturates, which still reads as past the
        // range.
        coverage.highestPositionReached =
            checkedAdd(prompt, generatedTokens - 2).value_or(std::numeric_limits<std::int64_t>::max());
    }
    coverage.beyondComparedRange = coverage.highestPositionReached > comparedThroughPosition;
    return coverage;
}

}  // namespace corvane
