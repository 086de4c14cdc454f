// DeepSeek V4's compressor pool: every `ratio` token rows pooled into one compressed row by a
// column-wise softmax of the scores plus a positional bias (with overlap, ratio 4 only: the first
// half of the columns from the previous window, the second half from the current one). Prefill
// pools a prompt from position 0; decode adds one token and emits a row when it completes a window.
#pragma once

#include <cstdint>
#include <optional>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV4CompressorPool {

struct State {
    std::int64_t ratio = 0;
    bool overlap = false;
    std::int64_t headDimension = 0;
    // [ratio, P] without overlap, [2·ratio, P] with it; float32. Scores carry the bias; −∞ = empty.
    tensor::array values = tensor::array(0.0f);
    tensor::array scores = tensor::array(0.0f);

    // Whether the state is one of this ratio, overlap and head dimension, its rows of that shape.
    bool holds(std::int64_t ratio, bool overlap, std::int64_t headDimension) const;
};

struct PrefillResult {
    tensor::array compressed = tensor::array(0.0f);  // [windows, h] float32
    State state;
};

struct DecodeResult {
    std::optional<tensor::array> compressed;  // [1, h] when the token completed a window
    State state;
};

struct Geometry {
    std::int64_t headDimension = 0;
    std::int64_t projectedWidth = 0;
};

// The shared argument check; throws DeepSeekV4Error (compression).
Geometry geometry(const tensor::array& values, const tensor::array& scores, const tensor::array& positionalBias,
                  std::int64_t ratio, bool overlap);

PrefillResult prefill(const tensor::array& values, const tensor::array& scores, const tensor::array& positionalBias,
                      std::int64_t ratio, bool overlap);

DecodeResult decode(const tensor::array& values, const tensor::array& scores, const tensor::array& positionalBias,
                    std::int64_t position, const State& state, DeepSeekV4PhaseAccounting* accounting);

}  // namespace corvane::DeepSeekV4CompressorPool
