// Host-side choice of the compressed position groups a sparse QSA query attends to: a strict
// total order of group scores (NaN last, ties by index), the top groups under a budget, how many
// float32 steps separated the choice, and the positions the chosen groups cover.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"

namespace corvane::Qwen4SparseAttentionSelection {

// Whether group i comes before group j: the higher score first, NaN after every number, equal
// scores (or two NaNs) by the tie rule's index order.
bool precedes(std::int64_t i, std::int64_t j, std::span<const float> scores, Qwen4SparseAttentionTieRule tieRule);

// The first `budget` groups of that order, in ascending index order; every index when the budget
// covers all scores.
std::vector<std::int64_t> topGroups(std::span<const float> scores, std::int64_t budget,
                                    Qwen4SparseAttentionTieRule tieRule);

// Float32 steps between the lowest selected score and the highest one left out; nothing when the
// selection is empty or leaves nothing out.
std::optional<std::int64_t> boundaryGapULPs(std::span<const float> scores, const std::vector<std::int64_t>& selected);

// The positions of the groups in order, then the query's open group (up to and including it).
std::vector<std::int64_t> attendedPositions(std::int64_t position, const std::vector<std::int64_t>& groups,
                                            std::int64_t compressRatio);

}  // namespace corvane::Qwen4SparseAttentionSelection
