// QSA passes over a layer's cache: the indexer that scores complete position groups, the
// sequential path (token by token, for decode) and the batched path (one projection, masked
// attention in chunks bounded by a score byte budget), both returning one selection row per token.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qwen4/operators/Qwen4SparseAttention.hpp"
#include "qwen4/operators/Qwen4SparseAttentionCache.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::Qwen4SparseAttention {

struct Row {
    std::int64_t position = 0;
    std::optional<std::vector<std::int64_t>> selectedGroups;  // ascending; absent for a dense query
    std::optional<std::int64_t> boundaryGapULPs;

    friend bool operator==(const Row&, const Row&) = default;
};

struct Result {
    tensor::array output;  // [T, hiddenSize], the hidden states' dtype
    std::vector<Row> rows;

    std::int64_t selectedRowCount() const;
};

inline constexpr std::int64_t defaultAttentionScoreBytes = 67108864;

// The checks every pass starts with; each throws Qwen4SparseAttentionError (configuration).
void checkInputs(const tensor::array& hidden, const Qwen4SparseAttentionGeometry& geometry,
                 const Qwen4SparseAttentionWeights& weights, const Qwen4SparseAttentionCache& cache);

// Exactly one token [1, hiddenSize], refused before any other check otherwise; then `step`.
Result decode(const tensor::array& hidden, const Qwen4SparseAttentionGeometry& geometry,
              const Qwen4SparseAttentionWeights& weights, Qwen4SparseAttentionCache& cache);
// The sequential path for any number of tokens.
Result step(const tensor::array& hidden, const Qwen4SparseAttentionGeometry& geometry,
            const Qwen4SparseAttentionWeights& weights, Qwen4SparseAttentionCache& cache);
// One token projected (projectOneToken) at the cache's next position: appends it to the cache,
// chooses its groups when the position is sparse (scores read back to the host) and attends over
// the cache, as a graph over float32 copies of the rows or through the one-token attention core
// over the rows where the cache holds them (attendCached; the same bits). The attended row
// float32 [1, H * D] and its selection row.
struct Attended {
    tensor::array values;
    Row row;
};
enum class OneTokenCore { graph, cacheInPlace };
Attended attendOneToken(const OneTokenProjection& projected, const Qwen4SparseAttentionGeometry& geometry,
                        const Qwen4SparseAttentionWeights& weights, Qwen4SparseAttentionCache& cache,
                        OneTokenCore core = OneTokenCore::graph);

// The output projection of attended rows [T, H * D] (float32) gated by sigmoid(gate), in `dtype`.
tensor::array gatedOutput(const tensor::array& attended, const tensor::array& gate, tensor::Dtype dtype,
                          const AffineWeights& output);

// The batched path; the float32 scores of one chunk stay within `attentionScoreBytes` unless a
// single token's exceed it.
Result extend(const tensor::array& hidden, const Qwen4SparseAttentionGeometry& geometry,
              const Qwen4SparseAttentionWeights& weights, Qwen4SparseAttentionCache& cache,
              std::int64_t attentionScoreBytes = defaultAttentionScoreBytes);

// Rows per chunk of the batched path: as many as keep one chunk's float32 scores (4 bytes times
// heads times context positions per row) within the bound, at most `tokens`, at least one.
std::int64_t chunkRows(std::int64_t heads, std::int64_t contextPositions, std::int64_t tokens,
                       std::int64_t attentionScoreBytes);

// Indexer queries [n, IH, ID] (normed, rotated, float32) against group keys [m, ID]: float32
// [n, m], the sum over heads of max(0, q . k) over sqrt(ID).
tensor::array indexerScores(const tensor::array& queries, const tensor::array& groupKeys,
                            const Qwen4SparseAttentionGeometry& geometry);

// A non-empty list concatenated along the first axis (or its one array), as float32.
tensor::array concatenatedFloat32(const std::vector<tensor::array>& arrays);
// `rows` after `head` along the first axis, or `rows` alone.
tensor::array appendingRows(const std::optional<tensor::array>& head, const tensor::array& rows);

}  // namespace corvane::Qwen4SparseAttention
