// One token's attention over a layer's sparse-attention cache read where it is held, through the
// library's one-token attention core: no graph is built. Float32 rows of one block are read in
// place; rows of another type, of several blocks or of a selection are first widened (exactly)
// into one float32 run, as the graph's float32 copy of the rows would hold them, so the result has
// the graph's bits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qwen4/operators/Qwen4SparseAttentionCache.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::Qwen4SparseAttention {

// queries float32 [KV, H / KV, D]; the cache's rows at `positions` (ascending, each below the
// cache's length), or all of them when absent. The attended rows float32 [1, H * D], as
// softmax(precise)(q . K^T * scale) . V gives them. Throws Qwen4SparseAttentionError
// (configuration) for queries of another shape or a position outside the cache.
tensor::array attendCached(const tensor::array& queries, const Qwen4SparseAttentionCache& cache,
                           const std::optional<std::vector<std::int64_t>>& positions,
                           const Qwen4SparseAttentionGeometry& geometry);

}  // namespace corvane::Qwen4SparseAttention
