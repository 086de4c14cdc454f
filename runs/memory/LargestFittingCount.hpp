// The largest count in a range for which a price that grows with the count still fits (the
// longest prompt, reply or prefill pass a budget admits): the ends first, then a bisection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace corvane {

// The largest count in [low, high] where `fits` is true, or none when the range is empty or
// `fits(low)` is false. `fits` must be true up to some count and false after it. The lowest
// count is tried first, then the highest, so a range that fits whole costs two tries.
inline std::optional<std::int64_t> largestFittingCount(std::int64_t low, std::int64_t high,
                                                       const std::function<bool(std::int64_t)>& fits) {
    if (high < low || !fits(low)) return std::nullopt;
    if (fits(high)) return high;
    std::int64_t fitting = low;
    std::int64_t failing = high;
    // The distance is taken unsigned: over the whole range of counts it does not fit a signed count.
    const auto distance = [&] { return static_cast<std::uint64_t>(failing) - static_cast<std::uint64_t>(fitting); };
    while (distance() > 1) {
        const std::int64_t middle = fitting + static_cast<std::int64_t>(distance() / 2);
        (fits(middle) ? fitting : failing) = middle;
    }
    return fitting;
}

}  // namespace corvane
