// Float64 reference of one sparse-attention (QSA) layer over a whole sequence from position 0:
// projections, norms, half-split rotary, group keys, indexer scores, the top groups under either
// tie rule, the attended positions and the gated grouped-query attention, in plain loops.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane::qwenreference {

struct SparseAttentionLayer {
    std::int64_t hidden, heads, kvHeads, headDim, rotary;
    double theta;
    std::int64_t indexerHeads, indexerDim, budgetGroups, compressRatio;
    double eps, scale;
    bool offsetOne, lowerIndexTies;
    // Matrices row-major [out, in]: q and gate rows interleaved per head (D query rows, D gate
    // rows), keys, values, output, indexer (IH query heads then the key head).
    std::vector<double> queryAndGate, key, value, output, indexer;
    std::vector<double> queryNorm, keyNorm, indexerQueryNorm, indexerKeyNorm;
};

struct SparseAttentionRow {
    std::int64_t position = 0;
    std::optional<std::vector<std::int64_t>> selectedGroups;
    std::vector<double> scores;  // the indexer scores of a sparse query, one per complete group
};

struct SparseAttentionPass {
    std::vector<double> output;  // [T, hidden]
    std::vector<SparseAttentionRow> rows;
};

// The top `budget` groups by score (higher first, ties by the lower or higher index), ascending.
std::vector<std::int64_t> topGroups(const std::vector<double>& scores, std::int64_t budget, bool lowerIndexTies);

// The layer over x [T, hidden] at positions 0 .. T-1. `bfloat16` rounds where the model's bfloat16
// activations round: the projections, each norm and each rotation, the group means, the attended
// values, the gate and the output projection (scores and softmax stay wide, as the model's do).
SparseAttentionPass sparseAttention(const SparseAttentionLayer& layer, const std::vector<double>& x,
                                    bool bfloat16 = false);

}  // namespace corvane::qwenreference
