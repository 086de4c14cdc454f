/*
 * Simulates low-precision arithmetic in doubles: values are scaled block by block, rounded to a
 * small float format and multiplied back, so callers get ordinary matrices carrying the rounding
 * error. The round trips share one pattern: check the width, take a block's largest magnitude,
 * derive a scale from it, then divide, clamp, round and rescale. They differ in how the scale is
 * rounded and in its lower bound. Inputs are left untouched and no state is kept between calls.
 */
#include "deepseek-v41/reference/V41Quantization.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "deepseek-v41/reference/V41NumberFormats.hpp"

namespace corvane::v41reference {

namespace {

float f32(double v) { return static_cast<float>(v); }

// The caller keeps first + block within the row. A NaN entry never replaces the running maximum,
// because std::max keeps its first argument when the comparison is false.
float blockMagnitude(const Matrix& x, std::int64_t r, std::int64_t first, std::int64_t block) {
    float amax = 0;
    for (std::int64_t j = 0; j < block; ++j) amax = std::max(amax, std::fabs(f32(x.at(r, first + j))));
    return amax;
}

void checkBlocks(const Matrix& x, std::int64_t block) {
    if (block <= 0 || x.cols <= 0 || x.cols % block != 0)
        throw std::invalid_argument("reference round trip: width is not a positive multiple of the block");
}

}  // namespace

Matrix multiplyTransposed(const Matrix& a, const Matrix& b) {
    if (a.cols != b.cols) throw std::invalid_argument("reference product: inner widths differ");
    Matrix out = Matrix::zeros(a.rows, b.rows);
    for (std::int64_t i = 0; i < a.rows; ++i)
        for (std::int64_t j = 0; j < b.rows; ++j) {
            double sum = 0;
            for (std::int64_t k = 0; k < a.cols; ++k) sum += a.at(i, k) * b.at(j, k);
            out.at(i, j) = sum;
        }
    return out;
}

// frexp splits s into a fraction in [0.5, 1) times 2^exponent. For 0.3 that is 0.6 · 2^-1, giving
// 0.5; an exact power such as 0.25 has fraction 0.5 and must return itself, not its double.
double powerOfTwoAtLeast(double s) {
    int exponent = 0;
    const double fraction = std::frexp(s, &exponent);
    return fraction == 0.5 ? s : std::ldexp(1.0, exponent);
}

Matrix fp8RoundTrip(const Matrix& x, std::int64_t block) {
    checkBlocks(x, block);
    Matrix out = Matrix::zeros(x.rows, x.cols);
    for (std::int64_t r = 0; r < x.rows; ++r)
        for (std::int64_t first = 0; first < x.cols; first += block) {
            const float amax = blockMagnitude(x, r, first, block);
            // The 1e-4 floor keeps the scale positive for an all-zero block. With amax = 1000 the
            // quotient is about 2.23, the scale 4, and the largest value is rounded as 250.
            const double scale = powerOfTwoAtLeast(static_cast<double>(std::max(amax, 1e-4f) / 448.0f));
            for (std::int64_t j = first; j < first + block; ++j) {
                const double y = std::clamp(static_cast<double>(f32(x.at(r, j))) / scale, -448.0, 448.0);
                out.at(r, j) = decodeE4M3FN(nearestE4M3FNCode(y)) * scale;
            }
        }
    return out;
}

Matrix blockFP8Matrix(std::span<const std::uint8_t> codes, std::span<const std::uint8_t> grid, std::int64_t rows,
                      std::int64_t cols) {
    return Matrix{rows, cols, decodeBlockFP8(codes, grid, rows, cols, 32)};
}

Matrix fp8Linear(const Matrix& x, const Matrix& weight) { return multiplyTransposed(fp8RoundTrip(x, 32), weight); }

Matrix compressedKVRoundTrip(const Matrix& x, std::int64_t block) {
    checkBlocks(x, block);
    Matrix out = Matrix::zeros(x.rows, x.cols);
    for (std::int64_t r = 0; r < x.rows; ++r)
        for (std::int64_t first = 0; first < x.cols; first += block) {
            const float amax = blockMagnitude(x, r, first, block);
            // This scale need not be a power of two. The floor divided by 6 is 2^-9, the smallest
            // positive E4M3 value, so a zero block does not divide by zero.
            const double scale = roundToE4M3Precision(static_cast<double>(std::max(amax, 0.01171875f) / 6.0f));
            for (std::int64_t j = first; j < first + block; ++j) {
                // The quotient is a float32 one, as the operators divide.
                const double y = std::clamp(static_cast<double>(f32(x.at(r, j)) / f32(scale)), -6.0, 6.0);
                out.at(r, j) = nearestE2M1(y) * scale;
            }
        }
    return out;
}

Matrix hadamard(const Matrix& x, double scale) {
    if (x.cols <= 0 || !std::has_single_bit(static_cast<std::uint64_t>(x.cols)))
        throw std::invalid_argument("reference Hadamard transform: width is not a power of two");
    Matrix out = Matrix::zeros(x.rows, x.cols);
    for (std::int64_t r = 0; r < x.rows; ++r)
        for (std::int64_t i = 0; i < x.cols; ++i) {
            double sum = 0;
            for (std::int64_t j = 0; j < x.cols; ++j) {
                // The sign is the parity of the bits i and j share, so a row [a, b] becomes [a +
                // b, a − b] before scaling.
                const bool negative = std::popcount(static_cast<std::uint64_t>(i & j)) % 2 == 1;
                sum += negative ? -x.at(r, j) : x.at(r, j);
            }
            out.at(r, i) = sum * scale;
        }
    return out;
}

// The result stays in the transformed basis; no inverse is applied. With scale 1/sqrt(width) the
// transform is orthonormal, so dot products between two matrices passed through here match the
// untransformed ones up to rounding.
Matrix fp4ReferenceRoundTrip(const Matrix& x) {
    checkBlocks(x, 32);
    Matrix h = hadamard(x, 1.0 / std::sqrt(static_cast<double>(x.cols)));
    Matrix out = Matrix::zeros(x.rows, x.cols);
    for (std::int64_t r = 0; r < h.rows; ++r)
        for (std::int64_t first = 0; first < h.cols; first += 32) {
            const float amax = blockMagnitude(h, r, first, 32);
            // The floor divided by 6 is 2^-126, the smallest normal float32, so only blocks of
            // almost zero magnitude are affected.
            const double scale = powerOfTwoAtLeast(static_cast<double>(std::max(amax, 7.052966e-38f) / 6.0f));
            for (std::int64_t j = first; j < first + 32; ++j) {
                const double y = std::clamp(static_cast<double>(f32(h.at(r, j))) / scale, -6.0, 6.0);
                out.at(r, j) = nearestE2M1(y) * scale;
            }
        }
    return out;
}

}  // namespace corvane::v41reference
