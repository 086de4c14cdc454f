// Plain loops of one QSA layer.
#include "qwen4/reference/QwenAttentionReference.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "qwen4/reference/QwenOperatorReference.hpp"

namespace corvane::qwenreference {
namespace {

// Computes one sparse-attention layer over a whole sequence and returns, beside the output, the
// groups each sparse position chose. sparseAttention projects the input to queries, gates, keys,
// values and indexer rows, then averages the raw indexer keys over blocks of G positions. Each
// position scores the groups complete by then, has topGroups pick a budget of them, and attends
// the positions of those groups plus the unfinished tail; while the budget covers the complete
// groups, it attends everything up to itself. The gates come in last, just before the output
// projection. No state outlives a call.
std::vector<double> slice(const std::vector<double>& v, std::int64_t from, std::int64_t count) {
    return std::vector<double>(v.begin() + from, v.begin() + from + count);
}

double dot(const double* a, const double* b, std::int64_t n) {
    double s = 0;
    for (std::int64_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

// Picks one group at a time, so the tie rule holds at each pick. With scores {0.5, 0.9, 0.5} and
// budget 2, group 1 goes first; the second pick is group 0 under lowerIndexTies, giving {0, 1},
// and group 2 otherwise, giving {1, 2}.
std::vector<std::int64_t> topGroups(const std::vector<double>& scores, std::int64_t budget, bool lowerIndexTies) {
    std::vector<std::int64_t> order(scores.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    if (budget >= static_cast<std::int64_t>(scores.size())) return order;
    std::vector<std::int64_t> ranked;
    std::vector<bool> taken(scores.size(), false);
    for (std::int64_t n = 0; n < budget; ++n) {  // repeated selection of the best remaining group
        std::int64_t best = -1;
        for (std::int64_t g = 0; g < static_cast<std::int64_t>(scores.size()); ++g) {
            // A NaN taken as the first candidate could not be displaced, since both comparisons
            // below are false against it; skipping it lets real scores win first.
            if (taken[static_cast<size_t>(g)] || std::isnan(scores[static_cast<size_t>(g)])) continue;
            if (best < 0 || scores[static_cast<size_t>(g)] > scores[static_cast<size_t>(best)] ||
                (scores[static_cast<size_t>(g)] == scores[static_cast<size_t>(best)] && !lowerIndexTies)) {
                best = g;
            }
        }
        if (best < 0) {  // only NaN left: by index
            for (std::int64_t g = 0; g < static_cast<std::int64_t>(scores.size()); ++g) {
                if (!taken[static_cast<size_t>(g)] && (best < 0 || !lowerIndexTies)) best = g;
            }
        }
        taken[static_cast<size_t>(best)] = true;
        ranked.push_back(best);
    }
    // Back from rank order to index order: the caller expands the groups in this order and appends
    // the tail, so the attended positions stay ascending.
    std::sort(ranked.begin(), ranked.end());
    return ranked;
}

SparseAttentionPass sparseAttention(const SparseAttentionLayer& l, const std::vector<double>& x, bool bfloat16) {
    const auto round = [bfloat16](std::vector<double> v) { return roundedToBFloat16(std::move(v), bfloat16); };
    const std::int64_t T = static_cast<std::int64_t>(x.size()) / l.hidden, H = l.heads, KV = l.kvHeads, D = l.headDim,
                       IH = l.indexerHeads, ID = l.indexerDim, G = l.compressRatio;
    std::vector<std::int64_t> positions(static_cast<size_t>(T));
    std::iota(positions.begin(), positions.end(), std::int64_t{0});

    const auto qg = round(matmulTransposed(x, l.queryAndGate, l.hidden));  // [T, H * 2D]
    std::vector<double> queries, gates;
    for (std::int64_t r = 0; r < T * H; ++r) {
        // Row r is head r % H of position r / H: its first D numbers are the query, the next D the
        // gate. Only the query is normed and rotated below; the gate stays a raw projection until
        // its sigmoid.
        const auto q = slice(qg, r * 2 * D, D), g = slice(qg, r * 2 * D + D, D);
        queries.insert(queries.end(), q.begin(), q.end());
        gates.insert(gates.end(), g.begin(), g.end());
    }
    queries = round(rotateHalves(round(rmsNorm(queries, D, l.queryNorm, l.offsetOne, std::nullopt, l.eps)), positions,
                                 D, l.rotary, l.theta));
    const auto keys = round(rotateHalves(
        round(rmsNorm(round(matmulTransposed(x, l.key, l.hidden)), D, l.keyNorm, l.offsetOne, std::nullopt, l.eps)),
        positions, D, l.rotary, l.theta));
    const auto values = round(matmulTransposed(x, l.value, l.hidden));
    const auto idx = round(matmulTransposed(x, l.indexer, l.hidden));  // [T, (IH + 1) * ID]
    std::vector<double> indexQueries, raw;
    for (std::int64_t t = 0; t < T; ++t) {
        const auto q = slice(idx, t * (IH + 1) * ID, IH * ID), k = slice(idx, t * (IH + 1) * ID + IH * ID, ID);
        indexQueries.insert(indexQueries.end(), q.begin(), q.end());
        raw.insert(raw.end(), k.begin(), k.end());
    }
    indexQueries =
        round(rotateHalves(round(rmsNorm(indexQueries, ID, l.indexerQueryNorm, l.offsetOne, std::nullopt, l.eps)),
                           positions, ID, l.rotary, l.theta));
    const std::int64_t groups = T / G;
    std::vector<double> means(static_cast<size_t>(groups * ID), 0.0);
    std::vector<std::int64_t> groupStarts;
    // The last T % G positions belong to no group. A group's key is rotated as if it stood at the
    // group's first position: with G = 4, group 2 averages positions 8 to 11 and turns by position
    // 8.
    for (std::int64_t g = 0; g < groups; ++g) {
        groupStarts.push_back(g * G);
        for (std::int64_t i = 0; i < G; ++i) {
            for (std::int64_t c = 0; c < ID; ++c)
                means[g * ID + c] += raw[(g * G + i) * ID + c] / static_cast<double>(G);
        }
    }
    // The mean is taken over raw keys and normed afterwards; norming each key first would give
    // another direction.
    means = round(std::move(means));
    const auto groupKeys =
        groups == 0 ? std::vector<double>{}
                    : round(rotateHalves(round(rmsNorm(means, ID, l.indexerKeyNorm, l.offsetOne, std::nullopt, l.eps)),
                                         groupStarts, ID, l.rotary, l.theta));

    SparseAttentionPass pass;
    std::vector<double> attended(static_cast<size_t>(T * H * D), 0.0);
    for (std::int64_t p = 0; p < T; ++p) {
        SparseAttentionRow row{p, std::nullopt, {}};
        std::vector<std::int64_t> seen;
        // Counts the groups that end at or before p, so no score looks ahead. With G = 4 and p = 9
        // that is 2 (positions 0 to 7); under a budget of 1, one of them is attended plus the tail
        // 8 and 9, while a budget of 2 takes the dense branch over 0 to 9.
        const std::int64_t complete = (p + 1) / G;
        if (l.budgetGroups < complete) {
            for (std::int64_t g = 0; g < complete; ++g) {
                double s = 0;
                for (std::int64_t h = 0; h < IH; ++h) {
                    // A head's negative match counts as zero, so it cannot cancel another head's
                    // positive one.
                    s += std::max(0.0, dot(&indexQueries[(p * IH + h) * ID], &groupKeys[g * ID], ID));
                }
                row.scores.push_back(s / std::sqrt(static_cast<double>(ID)));
            }
            row.selectedGroups = topGroups(row.scores, l.budgetGroups, l.lowerIndexTies);
            for (const auto g : *row.selectedGroups) {
                for (std::int64_t i = 0; i < G; ++i) seen.push_back(g * G + i);
            }
            for (std::int64_t q = G * complete; q <= p; ++q) seen.push_back(q);
        } else {
            for (std::int64_t q = 0; q <= p; ++q) seen.push_back(q);
        }
        for (std::int64_t h = 0; h < H; ++h) {
            // Consecutive query heads share a key and value head: with H = 8 and KV = 2, heads 0
            // to 3 use 0 and heads 4 to 7 use 1. H must be a multiple of KV, or the index runs
            // past the last one.
            const std::int64_t kv = h / (H / KV);
            std::vector<double> weights;
            double top = -INFINITY;
            for (const auto q : seen) {
                weights.push_back(dot(&queries[(p * H + h) * D], &keys[(q * KV + kv) * D], D) * l.scale);
                top = std::max(top, weights.back());
            }
            double total = 0;
            // With the maximum subtracted the largest exponent is 0, so exp cannot overflow and
            // the total is at least 1 for finite scores.
            for (auto& w : weights) total += (w = std::exp(w - top));
            for (size_t j = 0; j < seen.size(); ++j) {
                for (std::int64_t c = 0; c < D; ++c) {
                    attended[(p * H + h) * D + c] += weights[j] / total * values[(seen[j] * KV + kv) * D + c];
                }
            }
        }
        pass.rows.push_back(std::move(row));
    }
    attended = round(std::move(attended));
    for (size_t i = 0; i < attended.size(); ++i) {
        const double gate = 1.0 / (1.0 + std::exp(-gates[i]));
        attended[i] = bfloat16 ? roundToBFloat16(attended[i] * roundToBFloat16(gate)) : attended[i] * gate;
    }
    pass.output = round(matmulTransposed(attended, l.output, H * D));
    return pass;
}

}  // namespace corvane::qwenreference
