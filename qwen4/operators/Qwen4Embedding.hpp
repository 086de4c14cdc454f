// The Qwen4 token embedding: rows of an affine table looked up by id and dequantized, and their
// widening into the model's parallel residual streams.
#pragma once

#include <cstdint>

#include "array-bridge/weights/AffineWeights.hpp"
#include "qwen4/operators/Qwen4AffineRows.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane::Qwen4Embedding {

// The rows [T, values] of ids [T] (ids are not compared with the table size; the gather's rules
// apply). Throws Qwen4Error (operatorInput) when ids are not one axis or the table is a stack.
tensor::array lookup(const tensor::array& ids, const AffineWeights& table, Qwen4RowDequantization mode,
                     tensor::StreamOrDevice stream = {});

// [T, D] -> [T, count * D], every stream a copy of the rows. Throws Qwen4Error (operatorInput)
// unless the rows have two axes and count is positive.
tensor::array streams(const tensor::array& embedded, std::int64_t count, tensor::StreamOrDevice stream = {});

}  // namespace corvane::Qwen4Embedding
