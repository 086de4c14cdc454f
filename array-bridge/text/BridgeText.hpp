// How the weight bridges write values into their error texts: element types by their
// lower-case array-library names, shapes as "[7168, 512]", constant lists as "(2, 3, 4)".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tensor/core/Array.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane::BridgeText {

// "bfloat16", "uint32", ...
std::string dtype(tensor::Dtype dtype);

// "[7168, 512]"; "[]" for a scalar.
std::string shape(const tensor::Shape& shape);

// "(2, 3, 4, 5, 6, 8)"
std::string list(std::span<const int> values);

// Lower-case hexadecimal without leading zeros, at least `minimumDigits` digits.
std::string hex(std::uint64_t value, int minimumDigits = 1);

}  // namespace corvane::BridgeText

namespace corvane::BridgeText {

// "packed <shape> and scales <shape> must both be rank 2 (one matrix) or rank 3 (an expert
// stack), and must agree": the rank refusal shared by the affine and MXFP4 records.
std::string rankMismatch(const tensor::Shape& packed, const tensor::Shape& scales);

}  // namespace corvane::BridgeText
