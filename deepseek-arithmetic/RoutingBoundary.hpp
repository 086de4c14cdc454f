// A router's ranking of one token's experts, and how close its choice was at the boundary: the
// k-th ranked score m (the last expert chosen) against the (k+1)-th o (the first left out), as a
// margin relative to the larger magnitude and as the float32 steps between them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

// The first `count` experts (count ≤ the row's size) of a row of finite scores, higher score first,
// equal scores by the lower number, into `order` (a caller's buffer, reused from row to row).
void rankedExperts(std::span<const float> scores, std::int64_t count, std::vector<std::int64_t>& order);

// The choice of every token: `scores` holds `tokens` rows of `experts` finite scores (k < experts);
// each row's first k experts (rankedExperts) and the boundary between its k-th and (k+1)-th.
struct RankedChoices {
    std::vector<std::vector<std::int64_t>> ids;
    std::vector<double> relativeMargins;
    std::vector<std::int64_t> boundaryGapULPs;
};
RankedChoices rankedChoices(std::span<const float> scores, std::int64_t tokens, std::int64_t experts, std::int64_t k);

// (m - o) / max(|m|, |o|) in double; 0 when both are 0.
double routingRelativeMargin(float m, float o);
// The float32 values between m and o (0 when equal, -0 equal to 0); unbounded (INT64_MAX) when
// either is not finite or they lie on either side of 0.
std::int64_t routingBoundaryGapULPs(float m, float o);

}  // namespace corvane
