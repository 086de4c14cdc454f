// The Qwen4 output head: quantized products of hidden states with the head matrix or with its
// windows of vocabulary rows, and the greedy choice of the next token.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane::Qwen4Head {

// hidden [T, in] against one head [out, in]: logits [T, out]. Throws Qwen4Error (operatorInput)
// unless hidden has two axes, the head is a plain matrix and in matches.
tensor::array logits(const tensor::array& hidden, const AffineWeights& head, tensor::StreamOrDevice stream = {});

// hidden against each window in order, joined along the vocabulary: [T, sum of the windows' rows].
// Each window's product stays quantized. Throws on an empty list ("head: no tiles") or as above.
tensor::array logits(const tensor::array& hidden, const std::vector<AffineWeights>& windows,
                     tensor::StreamOrDevice stream = {});

// The greedy token of each row of logits [T, V] (read back as float32 once).
std::vector<std::int64_t> greedy(const tensor::array& logits);

// The greedy token of each of `rows` row-major rows: the first strict maximum, so ties keep the
// lowest index and a NaN is never chosen over an earlier value (a row starting with NaN gives 0).
std::vector<std::int64_t> greedy(std::span<const float> values, std::int64_t rows);

}  // namespace corvane::Qwen4Head
