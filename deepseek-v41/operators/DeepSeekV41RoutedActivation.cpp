/*
 * Computes the weighted SwiGLU for a flat range of elements and, when asked, passes it through an
 * FP8 round trip. activate derives each 32-value block's scale with blockScale, rounds the scaled
 * magnitudes with roundedToE4M3 and scales them back.
 */
#include "deepseek-v41/operators/DeepSeekV41RoutedActivation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "tensor/core/Half.hpp"

namespace corvane::DeepSeekV41RoutedActivation {

namespace {

constexpr std::size_t fp8Block = 32;

// The FP8 round trip's power-of-two scale of a block whose largest magnitude is `largest`.
float blockScale(float largest) {
    // The floor keeps an all-zero block's scale above 0, so its division stays defined. The scale
    // is then raised to a power of two: 896 gives exactly 2, while 1000 gives 2.23 and so 4.
    const float s = std::max(largest, 1e-4f) / 448.0f;
    if (!std::isfinite(s)) return s;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
    const std::uint32_t exponent = (bits >> 23) & 255u;
    const std::uint32_t raised = (bits & 0x7FFFFFu) > 0 ? exponent + 1 : exponent;
    return std::bit_cast<float>(raised << 23);
}

// a >= 0 on the E4M3 grid, ties to even.
float roundedToE4M3(float a) {
    // Below 2^-6 the grid spacing is constant. The addition and subtraction must stay separate
    // float32 operations, since simplifying them to `a` would lose the rounding.
    if (a < 0.015625f) {
        // The float32 addition rounds to a multiple of 2^-9 (ties to even).
        return (a + 16384.0f) - 16384.0f;
    }
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(a);
    // Keeps three mantissa bits; adding the lowest kept bit sends ties to even, so 17 becomes 16
    // and 19 becomes 20. A carry moves into the exponent, as when 31 becomes 32.
    const std::uint32_t rounded = ((bits + ((bits >> 20) & 1u)) + 0x7FFFFu) & 0xFFF00000u;
    return std::bit_cast<float>(rounded);
}

float sign(float v) { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); }

}  // namespace

float roundedToBFloat16(float v) { return tensor::bfloat_bits_to_float(tensor::float_to_bfloat_bits(v)); }

bool activate(const Rows& rows, std::size_t begin, std::size_t end) {
    const auto typed = [&rows](float v) { return rows.bfloat16 ? roundedToBFloat16(v) : v; };
    const float limit = rows.swiGLULimit;
    const auto value = [&](std::size_t i) {
        float g = typed(rows.gate[i]);
        float u = typed(rows.up[i]);
        if (limit > 0) {
            // The gate is capped only from above, `up` on both sides: with limit 10, −50 stays −50
            // as a gate but becomes −10 as `up`.
            g = std::min(g, limit);
            u = std::min(std::max(u, -limit), limit);
        }
        const float sigmoid = 1.0f / (1.0f + std::exp(-g));
        return typed(((g * sigmoid) * u) * rows.weights[i / rows.width]);
    };
    if (!rows.referenceFP8) {
        for (std::size_t i = begin; i < end; ++i) rows.out[i] = value(i);
        return true;
    }
    bool finite = true;
    float block[fp8Block];
    // Starts at the block holding begin: for begin 40 it computes 32 to 39 too, because they count
    // towards the scale, but does not write them.
    for (std::size_t first = begin - begin % fp8Block; first < end; first += fp8Block) {
        float largest = 0;
        for (std::size_t j = 0; j < fp8Block; ++j) {
            block[j] = value(first + j);
            largest = std::max(largest, std::fabs(block[j]));
            // std::max in this operand order ignores a NaN, so this flag, not `largest`, records
            // it.
            finite = finite && std::isfinite(block[j]);
        }
        const float scale = blockScale(largest);
        for (std::size_t j = std::max(first, begin) - first; j < fp8Block && first + j < end; ++j) {
            const float y = std::min(std::max(block[j] / scale, -448.0f), 448.0f);
            const float a = std::min(roundedToE4M3(std::fabs(y)), 448.0f);
            rows.out[first + j] = typed((sign(y) * a) * scale);
        }
    }
    return finite;
}

}  // namespace corvane::DeepSeekV41RoutedActivation
