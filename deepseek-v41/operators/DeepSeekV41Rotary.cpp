/*
 * Turns token positions into cosine and sine arrays on the host, then hands them to rotatePairs
 * with the input. The forms that take positions build the angles on each call. The form that takes
 * Angles uses ones made beforehand, so one set can serve several inputs of the same rank and
 * positions.
 */
#include "deepseek-v41/operators/DeepSeekV41Rotary.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/RotaryPairs.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41Rotary {

using tensor::array;

Angles angles(const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table, bool inverse, int rank) {
    using namespace tensor;
    const auto half = static_cast<int>(table.dimension / 2);
    const auto tokens = static_cast<int>(positions.size());
    std::vector<float> cosines, sines;
    cosines.reserve(static_cast<std::size_t>(tokens) * static_cast<std::size_t>(half));
    sines.reserve(static_cast<std::size_t>(tokens) * static_cast<std::size_t>(half));
    for (const std::int64_t p : positions) {
        auto [c, s] = table.row(p);
        // Flipping the sign bit negates each sine exactly, since cos(−a) = cos(a) and sin(−a) =
        // −sin(a). A zero sine, as at position 0, becomes −0.
        if (inverse)
            for (float& v : s) v = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u);
        // Rows are laid end to end in token order: with half = 4, token 2 owns floats 8 to 11.
        // Repeated or unordered positions simply get their own rows.
        cosines.insert(cosines.end(), c.begin(), c.end());
        sines.insert(sines.end(), s.begin(), s.end());
    }
    return rotaryAngles(cosines, sines, tokens, half, rank);
}

array apply(const array& x, const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table,
            bool inverse) {
    using namespace tensor;
    const std::int64_t R = table.dimension;
    if (x.ndim() <= 1 || x.shape(0) != static_cast<std::int64_t>(positions.size()) || x.shape(-1) != R)
        throw DeepSeekV41Error::configuration("rotary input must be [tokens, ..., " + std::to_string(R) +
                                              "] with one position per token; got " + v41ops::shapeText(x) + " and " +
                                              std::to_string(positions.size()) + " positions");
    if (!deepseekV4::isRealFloating(x.dtype()))
        throw DeepSeekV41Error::configuration("rotary input must have a real floating-point dtype, got " +
                                              std::string(dtype_name(x.dtype())));
    const Angles turned = angles(positions, table, inverse, x.ndim());
    return rotatePairs(x, turned.cosine, turned.sine);
}

// Checks only the width and the rank. The angles must already fit x's tokens and have been made
// from a table whose dimension equals `dimension`; the direction was settled there too.
array applyTrailing(const array& x, const Angles& angles, std::int64_t dimension) {
    using namespace tensor;
    const std::int64_t C = x.ndim() == 0 ? 0 : x.shape(-1);
    if (C < dimension || x.ndim() != angles.cosine.ndim())
        throw DeepSeekV41Error::configuration("cannot rotate the trailing " + std::to_string(dimension) +
                                              " channels of a " + v41ops::shapeText(x) + " input");
    return turnedTrailing(x, dimension,
                          [&](const array& tail) { return rotatePairs(tail, angles.cosine, angles.sine); });
}

array applyTrailing(const array& x, const std::vector<std::int64_t>& positions, const DeepSeekV41RotaryTable& table,
                    bool inverse) {
    using namespace tensor;
    const std::int64_t R = table.dimension;
    // A scalar counts as 0 channels wide, so it is refused below without reading an axis it lacks.
    const std::int64_t C = x.ndim() == 0 ? 0 : x.shape(-1);
    if (C < R)
        throw DeepSeekV41Error::configuration("cannot rotate the trailing " + std::to_string(R) + " channels of a " +
                                              std::to_string(C) + "-wide vector");
    // The tail goes through apply, whose checks on token count and dtype therefore cover this form
    // as well.
    return turnedTrailing(x, R, [&](const array& tail) { return apply(tail, positions, table, inverse); });
}

}  // namespace corvane::DeepSeekV41Rotary
