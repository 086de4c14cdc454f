// One token's attention over key-value caches read in place: for every query head, the scores
// against the cached rows (keys in one or more parts, each part a dot product, the parts summed in
// order), scaled, a float32 softmax (optionally with a per-head sink), and the weighted sum of the
// value rows; key-value heads in parallel on the library's pool, without allocating.
//
// Rounding: the query heads sharing a key-value head are one group. Over float32 rows each of a
// group's products is the matrix product matmul computes (the group's queries [g, width] against
// the rows transposed, the group's weights [g, rows] against the value rows), through the same
// kernel; over bfloat16 rows the dot_bf16/axpy_bf16 loops matmul uses for up to eight query rows;
// the softmax is the `precise` softmax kernel's loop. So one segment of contiguous rows gives, bit
// for bit, what the graph softmax(precise)((q_0 . K_0^T + q_1 . K_1^T) * scale) . V gives with
// the queries of a key-value head as one matrix (all heads when the rows are shared, one head when
// every head has its own).
#pragma once

#include <cstdint>
#include <span>

#include "tensor/core/Dtype.hpp"

namespace tensor::kernels {

// A cache's rows as stored: element c of key-value head `head` of row `row` is at
// base + row * rowStride + head * headStride + c (counted in elements of `dtype`). A headStride
// of 0 shares the rows among all heads (one latent or shared key per position).
struct CacheRows {
    const void* base = nullptr;
    Dtype dtype = float32;  // float32, bfloat16 or float16
    int64_t rowStride = 0;
    int64_t headStride = 0;
};

// One run of cached positions: `rows` rows of each key part and of the values, or only the rows
// named in `selected` (in that order; each below `rows`).
struct AttentionSegment {
    std::span<const CacheRows> keyParts;  // one per entry of OneTokenAttentionShape::keyWidths
    CacheRows values;
    int64_t rows = 0;
    std::span<const int64_t> selected;  // empty: rows 0 .. rows - 1
};

struct OneTokenAttentionShape {
    int64_t heads = 0;                   // query heads
    int64_t keyValueHeads = 1;           // query head h reads key-value head h / (heads / keyValueHeads)
    std::span<const int64_t> keyWidths;  // widths of the key parts; a query row is their concatenation
    int64_t valueWidth = 0;
    float scale = 1.0f;  // multiplies each summed score
};

// How the probabilities weigh the value rows.
struct OneTokenAttentionOptions {
    // Per-head logits of a sink: a column of the softmax that takes probability and weighs no row.
    const float* sinks = nullptr;
    // Divide the weighted sum of exp(score - max) by the softmax's denominator afterwards, rather
    // than weighing the rows with the divided probabilities.
    bool divideAfterSum = false;
    // Round each weight to bfloat16 before it weighs a value row.
    bool bfloat16Weights = false;
};

// Floats of scratch a call over `positions` attended rows in all needs.
int64_t oneTokenAttentionScratchFloats(const OneTokenAttentionShape& shape, int64_t positions);

// queries: float32 [heads, sum(keyWidths)], row h at queries + h * queryStride. out: float32
// [heads, valueWidth], row h at out + h * outStride. Every head attends to every segment, in
// order; with no row attended at all a head's output is zeros. Throws std::invalid_argument
// naming the rule a shape, dtype, selection or scratch breaks (nothing is written then).
void oneTokenAttention(const OneTokenAttentionShape& shape, const float* queries, int64_t queryStride,
                       std::span<const AttentionSegment> segments, const OneTokenAttentionOptions& options,
                       std::span<float> scratch, float* out, int64_t outStride);

}  // namespace tensor::kernels
