/*
 * Ranks each row of scores one place past the choice, so that the last expert taken and the first
 * left out are both at hand, then measures the gap between them in two ways. One order buffer is
 * reused for all rows, and ids, margins and gaps stay aligned by token.
 */
#include "deepseek-arithmetic/RoutingBoundary.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "array-bridge/operators/RankedByScore.hpp"

namespace corvane {

void rankedExperts(std::span<const float> scores, std::int64_t count, std::vector<std::int64_t>& order) {
    order.resize(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + count, order.end(), rankedByScoreDescending(scores));
    order.resize(static_cast<std::size_t>(count));
}

RankedChoices rankedChoices(std::span<const float> scores, std::int64_t tokens, std::int64_t experts, std::int64_t k) {
    RankedChoices choices;
    choices.ids.reserve(static_cast<std::size_t>(tokens));
    std::vector<std::int64_t> order;
    const auto width = static_cast<std::size_t>(experts);
    for (std::int64_t t = 0; t < tokens; ++t) {
        const std::span<const float> row = scores.subspan(static_cast<std::size_t>(t) * width, width);
        // Ranking k + 1 experts puts the first one left out at order[k]; this needs 1 ≤ k <
        // experts.
        rankedExperts(row, k + 1, order);
        choices.ids.emplace_back(order.begin(), order.begin() + k);
        const float m = row[static_cast<std::size_t>(order[static_cast<std::size_t>(k - 1)])];
        const float o = row[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
        choices.relativeMargins.push_back(routingRelativeMargin(m, o));
        choices.boundaryGapULPs.push_back(routingBoundaryGapULPs(m, o));
    }
    return choices;
}

double routingRelativeMargin(float m, float o) {
    const double md = m;
    const double od = o;
    const double largest = std::max(std::fabs(md), std::fabs(od));
    // Scores 2 and 1.5 give 0.5 / 2 = 0.25; the test avoids 0 / 0 when both are zero.
    return largest > 0 ? (md - od) / largest : 0.0;
}

std::int64_t routingBoundaryGapULPs(float m, float o) {
    if (m == o) return 0;
    constexpr std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();
    if (!std::isfinite(m) || !std::isfinite(o)) return unbounded;
    // -0 counts as non-negative: the sign test is on the value, not the sign bit.
    if ((m >= 0) != (o >= 0)) return unbounded;
    // For finite floats of one sign, the bits of the magnitude grow by 1 per representable value,
    // so their difference counts steps: 1.0 (0x3F800000) and 1.5 (0x3FC00000) are 4194304 apart.
    const auto a = static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(std::fabs(m)));
    const auto b = static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(std::fabs(o)));
    return a > b ? a - b : b - a;
}

}  // namespace corvane
