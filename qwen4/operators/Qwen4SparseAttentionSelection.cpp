// Group order, top groups, boundary gap and attended positions of a sparse query.
#include "qwen4/operators/Qwen4SparseAttentionSelection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace corvane::Qwen4SparseAttentionSelection {
namespace {

// Signed float32 step count of a score: +0 and -0 both map to 0.
std::int64_t ordinal(float x) {
    // For one sign, neighbouring float32 values have neighbouring bit patterns, so the low 31 bits
    // count steps away from zero. Negating them for negative scores lets a plain subtraction count
    // steps across zero: the smallest positive value is 1 and the smallest negative one -1, two
    // steps apart.
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const auto magnitude = static_cast<std::int64_t>(bits & 0x7FFFFFFFu);
    return (bits & 0x80000000u) != 0 ? -magnitude : magnitude;
}

}  // namespace

bool precedes(std::int64_t i, std::int64_t j, std::span<const float> scores, Qwen4SparseAttentionTieRule tieRule) {
    const float a = scores[static_cast<size_t>(i)], b = scores[static_cast<size_t>(j)];
    const bool aNaN = std::isnan(a), bNaN = std::isnan(b);
    if (!aNaN && !bNaN && a != b) return a > b;
    // Reached on equal scores or a NaN. With exactly one NaN, i leads only if j is the NaN;
    // without this, NaN would tie with unequal numbers and break the strict ordering that
    // partial_sort requires.
    if (aNaN != bNaN) return bNaN;
    return tieRule == Qwen4SparseAttentionTieRule::lowerGroupIndex ? i < j : i > j;
}

std::vector<std::int64_t> topGroups(std::span<const float> scores, std::int64_t budget,
                                    Qwen4SparseAttentionTieRule tieRule) {
    const auto m = static_cast<std::int64_t>(scores.size());
    std::vector<std::int64_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    // The index list is still ascending here, so it is already the answer.
    if (budget >= m) return order;
    // A negative budget selects nothing.
    const auto keep = std::max<std::int64_t>(budget, 0);
    // Scores {0.2, 0.9, NaN, 0.9} with budget 3 under lowerGroupIndex give 1, 3, 0 here, and 0, 1,
    // 3 after the index sort below.
    std::partial_sort(order.begin(), order.begin() + keep, order.end(),
                      [&](std::int64_t i, std::int64_t j) { return precedes(i, j, scores, tieRule); });
    order.resize(static_cast<size_t>(keep));
    std::sort(order.begin(), order.end());
    return order;
}

std::optional<std::int64_t> boundaryGapULPs(std::span<const float> scores, const std::vector<std::int64_t>& selected) {
    // Past this check at least one group is left out, so hi holds a value when it is dereferenced.
    if (selected.empty() || selected.size() >= scores.size()) return std::nullopt;
    std::vector<bool> chosen(scores.size(), false);
    float lo = scores[static_cast<size_t>(selected.front())];
    for (const auto g : selected) {
        chosen[static_cast<size_t>(g)] = true;
        if (scores[static_cast<size_t>(g)] < lo) lo = scores[static_cast<size_t>(g)];
    }
    std::optional<float> hi;
    for (size_t g = 0; g < scores.size(); ++g) {
        if (chosen[g]) continue;
        if (!hi || scores[g] > *hi) hi = scores[g];
    }
    // Equal scores on both sides of the cut give 0, which means the tie rule decided.
    const std::int64_t gap = ordinal(lo) - ordinal(*hi);
    return gap < 0 ? -gap : gap;
}

std::vector<std::int64_t> attendedPositions(std::int64_t position, const std::vector<std::int64_t>& groups,
                                            std::int64_t compressRatio) {
    std::vector<std::int64_t> positions;
    positions.reserve(groups.size() * static_cast<size_t>(compressRatio) + static_cast<size_t>(compressRatio));
    for (const auto g : groups) {
        for (std::int64_t i = 0; i < compressRatio; ++i) positions.push_back(g * compressRatio + i);
    }
    // With a ratio of 4, position 9 adds 8 and 9. Position 11 completes its group, so the loop
    // starts at 12 and adds nothing.
    for (std::int64_t p = compressRatio * ((position + 1) / compressRatio); p <= position; ++p) positions.push_back(p);
    return positions;
}

}  // namespace corvane::Qwen4SparseAttentionSelection
