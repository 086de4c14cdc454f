/*
 * Prices the step arena from configuration widths alone, as a sum of expansion products and rows,
 * with each overflow turned into the largest uint64.
 */
#include "deepseek-v41/model/DeepSeekV41StepArena.hpp"

#include <algorithm>
#include <limits>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

std::uint64_t deepSeekV41StepArenaBytes(const DeepSeekV41Config& config) {
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    // A negative setting counts as zero; cast directly it would wrap to a huge width.
    const auto positive = [](std::int64_t value) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
    };
    const std::uint64_t m = positive(config.hyperConnectionMultiplicity);
    const std::uint64_t h = positive(config.hiddenSize);
    const std::uint64_t stream = checkedMultiply(m, h).value_or(saturated);
    const std::uint64_t expansion = checkedMultiply(m, stream).value_or(saturated);
    const std::uint64_t shared =
        checkedMultiply(positive(config.sharedExpertCount), positive(config.expertIntermediateSize))
            .value_or(saturated);
    const std::uint64_t row =
        std::max({stream, shared, positive(config.expertIntermediateSize), positive(config.routedExpertCount),
                  checkedMultiply(m, m + 2).value_or(saturated)});
    // The trailing 4 is the bytes of a float32. With M = 4 and H = 1024 the expansions take 16384
    // · 16 = 262144 bytes, and rows of 4096 take 4096 · 256 = 1048576.
    const auto expansions = checkedMultiply(expansion, std::uint64_t{4 * 4});
    const auto rows = checkedMultiply(row, std::uint64_t{64 * 4});
    if (!expansions || !rows) return saturated;
    return checkedAdd(*expansions, *rows).value_or(saturated);
}

}  // namespace corvane
