// DeepSeek V4's rotary embedding of a row tail: the YaRN-corrected frequency table (built once per
// parameter value) and the rotation of adjacent feature pairs by position · frequency.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "deepseek-arithmetic/RotaryPairs.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

struct DeepSeekV4RotaryParameters {
    std::int64_t dimension = 0;
    std::int64_t originalSequenceLength = 0;
    double base = 0;
    double factor = 0;
    double betaFast = 0;
    double betaSlow = 0;
    // dimension / 2 inverse frequencies, each finite and positive.
    std::vector<double> frequencies;

    // Validates the six values and builds the table; throws DeepSeekV4Error (attention). An
    // originalSequenceLength of 0 switches the YaRN correction off.
    static DeepSeekV4RotaryParameters make(std::int64_t dimension, std::int64_t originalSequenceLength, double base,
                                           double factor, double betaFast, double betaSlow);

    friend bool operator==(const DeepSeekV4RotaryParameters&, const DeepSeekV4RotaryParameters&) = default;
};

namespace DeepSeekV4Rotary {

// x [sequence, ..., dimension] rotated by one absolute position per sequence row (the negative
// angle when inverse); pairs (2k, 2k+1) rotate together. Result: x's shape and dtype.
tensor::array apply(const tensor::array& x, const std::vector<std::int64_t>& positions,
                    const DeepSeekV4RotaryParameters& parameters, bool inverse);

// The cosines and sines apply multiplies by for an input of `rank` axes at these positions:
// [positions, 1, ..., dimension/2] float32, the angles negated for the inverse. Made on the host,
// so that a recorded stage can take them as inputs. Refuses what apply refuses of positions.
using Angles = RotaryAngles;
Angles angles(const std::vector<std::int64_t>& positions, const DeepSeekV4RotaryParameters& parameters, bool inverse,
              int rank);

}  // namespace DeepSeekV4Rotary

}  // namespace corvane

namespace corvane {

// One more hash mixed into the seed.
inline void combineHash(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Every value's std::hash mixed into one seed in order: how the rotary parameters and the
// attention geometries holding them hash over their fields.
template <typename... Values>
std::size_t combinedHash(const Values&... values) noexcept {
    std::size_t seed = 0;
    (combineHash(seed, std::hash<Values>{}(values)), ...);
    return seed;
}

}  // namespace corvane

// Rotary parameters, and the attention geometries holding them, are hashed over every field.
template <>
struct std::hash<corvane::DeepSeekV4RotaryParameters> {
    std::size_t operator()(const corvane::DeepSeekV4RotaryParameters& p) const noexcept;
};
