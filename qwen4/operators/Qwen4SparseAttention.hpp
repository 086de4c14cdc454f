// The QSA layer's weights with their checks against a geometry, the rotary embedding over the
// leading half-split width of a head, the QSA norm and the projections of hidden states.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

struct Qwen4SparseAttentionWeights {
    AffineWeights queryAndGate;  // per head: D query rows, then D gate rows
    AffineWeights key;
    AffineWeights value;
    AffineWeights output;
    tensor::array queryNorm;
    tensor::array keyNorm;
    AffineWeights indexerProjection;  // IH query heads, then the one key head
    tensor::array indexerQueryNorm;
    tensor::array indexerKeyNorm;

    // Throws Qwen4SparseAttentionError (configuration) on the first module or norm that does not fit.
    void validate(const Qwen4SparseAttentionGeometry& geometry) const;
};

struct Qwen4SparseAttentionRotary {
    std::int64_t dimension = 0;
    std::vector<float> inverseFrequencies;  // dimension / 2 of them

    Qwen4SparseAttentionRotary(std::int64_t dimension, double theta);
    explicit Qwen4SparseAttentionRotary(const Qwen4SparseAttentionGeometry& geometry);

    struct Tables {
        std::vector<float> cosines;  // [positions, dimension / 2]
        std::vector<float> sines;
    };
    Tables tables(const std::vector<std::int64_t>& positions) const;
    // The tables of `positions` as float32 arrays [positions, dimension / 2]: cosines, then sines.
    std::pair<tensor::array, tensor::array> tableArrays(const std::vector<std::int64_t>& positions) const;
    // x [positions, ..., W >= dimension]: the first dimension/2 and next dimension/2 values of the
    // last axis rotated as two halves; the rest passes through. x's shape and dtype.
    tensor::array apply(const tensor::array& x, const std::vector<std::int64_t>& positions) const;
    // The same rotation with the tables given as arrays [positions, dimension / 2] (tableArrays).
    tensor::array apply(const tensor::array& x, const tensor::array& cosines, const tensor::array& sines) const;

    friend bool operator==(const Qwen4SparseAttentionRotary&, const Qwen4SparseAttentionRotary&) = default;
};

namespace Qwen4SparseAttention {

struct Projected {
    tensor::array queries;       // [T, H, D]
    tensor::array gate;          // [T, H * D]
    tensor::array keys;          // [T, KV, D]
    tensor::array values;        // [T, KV, D]
    tensor::array indexQueries;  // [T, IH, ID]
    tensor::array rawKeys;       // [T, ID]
};

// The QSA norm over the last axis (float32 steps, no fused kernel), in x's dtype.
tensor::array normalize(const tensor::array& x, const tensor::array& weight,
                        const Qwen4SparseAttentionGeometry& geometry);

Projected project(const tensor::array& hidden, const std::vector<std::int64_t>& positions,
                  const Qwen4SparseAttentionGeometry& geometry, const Qwen4SparseAttentionWeights& weights,
                  const Qwen4SparseAttentionRotary& rotary);

// One token's projections as its attention reads them: the queries float32 [KV, H / KV, D], the
// gate [1, H * D], keys and values [1, KV, D], the index queries normed, rotated and float32
// [1, IH, ID], and the raw indexer key [1, ID].
struct OneTokenProjection {
    tensor::array queries;
    tensor::array gate;
    tensor::array keys;
    tensor::array values;
    tensor::array indexQueries;
    tensor::array rawKeys;
};

// hidden [1, hiddenSize] at the position whose rotary tables are given (tableArrays): a graph of
// its inputs only, so it can be recorded once and replayed at every position.
OneTokenProjection projectOneToken(const tensor::array& hidden, const tensor::array& cosines,
                                   const tensor::array& sines, const Qwen4SparseAttentionGeometry& geometry,
                                   const Qwen4SparseAttentionWeights& weights);

}  // namespace Qwen4SparseAttention

}  // namespace corvane
