// The low-precision steps of the DeepSeek V4.1 reference, from their definitions: the FP8 round
// trip of activations (power-of-two scale per block), the block-FP8 linear, the FP4 round trip of
// the compressed key-value rows (E4M3-precision scale per block) and the reference FP4 round trip
// with its Hadamard transform. Inputs are taken as the float32 values the operators see.
#pragma once

#include <cstdint>
#include <span>

#include "deepseek-v41/reference/V41Matrix.hpp"

namespace corvane::v41reference {

// The smallest power of two not below s (s > 0).
double powerOfTwoAtLeast(double s);

// Each block of `block` values of each row through E4M3 (saturating at ±448, ties to even) with
// the scale max(amax, 1e-4)/448 rounded up to a power of two.
Matrix fp8RoundTrip(const Matrix& x, std::int64_t block);

// A block-FP8 weight decoded: codes [rows, cols] and the compact E8M0 grid of 32 x 32 blocks.
Matrix blockFP8Matrix(std::span<const std::uint8_t> codes, std::span<const std::uint8_t> grid, std::int64_t rows,
                      std::int64_t cols);
// fp8RoundTrip(x, 32) · wᵀ.
Matrix fp8Linear(const Matrix& x, const Matrix& weight);

// Each block of `block` values through E2M1 with the scale max(amax, 6·2^-9)/6 rounded to E4M3
// precision.
Matrix compressedKVRoundTrip(const Matrix& x, std::int64_t block);

// The Hadamard transform of each row (width 2^k, 12·2^k, 20·2^k or 28·2^k; only powers of two
// here) times scale.
Matrix hadamard(const Matrix& x, double scale);
// Hadamard transform (scale 1/sqrt(width)), then E2M1 in blocks of 32 with the scale
// max(amax, 3·2^-125)/6 rounded up to a power of two.
Matrix fp4ReferenceRoundTrip(const Matrix& x);

}  // namespace corvane::v41reference
