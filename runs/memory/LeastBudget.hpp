// The least budget at which a budget-monotone condition on a plan holds (say, "pins anything"):
// budgets double from one where it fails, then a bisection over bytes finds the first that holds.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace corvane {

// The least budget at or above `from` where `holds` is true, or none up to UInt64.max. `holds`
// must be false below that budget and true from it on.
inline std::optional<std::uint64_t> leastBudgetWhere(std::uint64_t from,
                                                     const std::function<bool(std::uint64_t)>& holds) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (holds(from)) return from;
    std::uint64_t low = from;  // fails
    std::uint64_t high = low > most / 2 ? most : std::max<std::uint64_t>(2 * low, 1);
    while (!holds(high)) {
        if (high == most) return std::nullopt;
        low = high;
        high = high > most / 2 ? most : 2 * high;
    }
    while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (holds(middle) ? high : low) = middle;
    }
    return high;
}

}  // namespace corvane
