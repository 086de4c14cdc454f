/*
 * Builds a validated frequency table on the host and turns it into the cosine and sine tables that
 * rotate feature pairs. Parameters come from make, and angles relies on what make guarantees: an
 * even dimension and exactly dimension / 2 frequencies. apply checks the input's shape and dtype,
 * has angles compute the tables for that rank, then hands both to rotatePairs. Nothing is kept
 * between calls, and refusals leave as DeepSeekV4Error of the attention kind. The hash at the end
 * covers the same fields as the defaulted equality, so equal parameters hash alike.
 */
#include "deepseek-v4/operators/DeepSeekV4Rotary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/RotaryPairs.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Dtype.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuseRotary(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Attention{std::move(message)});
}

// A correction bound converted to Int; a value outside the signed 64-bit range (or not finite)
// cannot be converted without undefined behaviour, so it is refused.
std::int64_t correctionBound(double value) {
    // The upper bound is exclusive because 2^63 is one past the largest Int, while −2^63 itself is
    // representable. Negating the whole range test makes NaN fail it too.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(value >= -limit && value < limit)) refuseRotary("rotary correction range overflows Int");
    return static_cast<std::int64_t>(value);
}

}  // namespace

DeepSeekV4RotaryParameters DeepSeekV4RotaryParameters::make(std::int64_t dimension, std::int64_t originalSequenceLength,
                                                            double base, double factor, double betaFast,
                                                            double betaSlow) {
    // An even dimension is needed because features rotate in pairs, with one frequency for each
    // pair.
    if (dimension < 1 || dimension % 2 != 0)
        refuseRotary("rotary dimension must be positive and even, got " + std::to_string(dimension));
    if (originalSequenceLength < 0) refuseRotary("original rotary sequence length cannot be negative");
    const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
    // base must exceed 1 so that log(base), a divisor in the correction below, is positive.
    if (!(std::isfinite(base) && base > 1) || !positive(factor) || !positive(betaFast) || !positive(betaSlow))
        refuseRotary("rotary base, factor, and correction rotations must be finite and positive");

    const std::int64_t pairs = dimension / 2;
    std::vector<double> f(static_cast<std::size_t>(pairs));
    // Frequencies fall from 1 as k grows: dimension 4 with base 10000 gives 1 and 0.01.
    for (std::int64_t k = 0; k < pairs; ++k)
        f[static_cast<std::size_t>(k)] =
            1.0 / std::pow(base, static_cast<double>(2 * k) / static_cast<double>(dimension));

    if (originalSequenceLength > 0) {
        constexpr double pi = 3.141592653589793;
        const double length = static_cast<double>(originalSequenceLength);
        const double dim = static_cast<double>(dimension);
        const double logBase = std::log(base);
        // Pair k makes length · f[k] / 2π turns over the original length; solving for the k that
        // makes betaFast turns gives low, and betaSlow gives high. With dimension 64, length 4096,
        // base 10000, betaFast 32 and betaSlow 1 the solutions are about 10.47 and 22.51, so low
        // is 10 and high is 23.
        const std::int64_t low =
            correctionBound(std::floor(dim * std::log(length / (betaFast * 2 * pi)) / (2 * logBase)));
        const std::int64_t high =
            correctionBound(std::ceil(dim * std::log(length / (betaSlow * 2 * pi)) / (2 * logBase)));
        const std::int64_t lo = std::max<std::int64_t>(low, 0);
        const std::int64_t hi = std::min<std::int64_t>(high, dimension - 1);
        // Equal bounds would divide by zero; the tiny span turns the ramp into a step, where pairs
        // up to lo stay unchanged and later ones are fully divided by factor.
        const double span = lo == hi ? 0.001 : static_cast<double>(hi) - static_cast<double>(lo);
        for (std::int64_t k = 0; k < pairs; ++k) {
            const double r = (static_cast<double>(k) - static_cast<double>(lo)) / span;
            // keep is the share of the original frequency, the rest being the frequency divided by
            // factor. With lo 10 and hi 23, pair 10 keeps everything, pair 15 keeps 8/13 and pair
            // 23 keeps nothing.
            const double keep = r <= 0 ? 1.0 : (r > 1 ? 0.0 : 1.0 - r);
            double& value = f[static_cast<std::size_t>(k)];
            value = keep * value + (1 - keep) * (value / factor);
        }
    }
    // Checked after the correction, since a huge base or an extreme factor can push an entry to
    // zero or infinity although each argument passed on its own.
    for (const double value : f)
        if (!(std::isfinite(value) && value > 0)) refuseRotary("rotary frequency table is not finite and positive");
    return DeepSeekV4RotaryParameters{dimension,   originalSequenceLength, base, factor, betaFast, betaSlow,
                                      std::move(f)};
}

namespace DeepSeekV4Rotary {

Angles angles(const std::vector<std::int64_t>& positions, const DeepSeekV4RotaryParameters& parameters, bool inverse,
              int rank) {
    using namespace tensor;
    for (const std::int64_t p : positions)
        if (p < 0) refuseRotary("rotary positions cannot be negative");
    const std::int64_t pairs = parameters.dimension / 2;
    // The product is tested before it sizes the vectors below.
    if (!checkedMultiply<std::int64_t>(static_cast<std::int64_t>(positions.size()), pairs))
        refuseRotary("rotary angle table overflows Int");
    std::vector<float> cosines(positions.size() * static_cast<std::size_t>(pairs));
    std::vector<float> sines(cosines.size());
    std::size_t slot = 0;
    // Filled row by row: position i and pair k land in slot i · pairs + k.
    for (const std::int64_t p : positions) {
        for (std::int64_t k = 0; k < pairs; ++k, ++slot) {
            // The angle stays in double until after the cosine and sine, because narrowing it
            // first would lose the fraction of a turn at large positions.
            double angle = static_cast<double>(p) * parameters.frequencies[static_cast<std::size_t>(k)];
            if (inverse) angle = -angle;
            if (!std::isfinite(angle)) refuseRotary("rotary angle is not finite");
            cosines[slot] = static_cast<float>(std::cos(angle));
            sines[slot] = static_cast<float>(std::sin(angle));
        }
    }
    return rotaryAngles(cosines, sines, static_cast<std::int64_t>(positions.size()), pairs, rank);
}

tensor::array apply(const tensor::array& x, const std::vector<std::int64_t>& positions,
                    const DeepSeekV4RotaryParameters& parameters, bool inverse) {
    using namespace tensor;
    const std::int64_t dimension = parameters.dimension;
    // The rank test comes first so that the first and last axes are read only on an input that has
    // both.
    if (x.ndim() < 2 || static_cast<std::size_t>(x.shape(0)) != positions.size() || x.shape(-1) != dimension)
        refuseRotary("rotary input must be [sequence, ..., " + std::to_string(dimension) +
                     "] with one position per sequence row; got " + deepseekV4::shapeText(x.shape()) + " and " +
                     std::to_string(positions.size()) + " positions");
    if (!is_floating_point(x.dtype()))
        refuseRotary("rotary input must have a real floating-point dtype, got " + std::string(dtype_name(x.dtype())));
    // Passing x's rank lets the tables broadcast over the middle axes: x [3, 8, 64] gets tables
    // [3, 1, 32].
    const Angles turn = angles(positions, parameters, inverse, x.ndim());
    return rotatePairs(x, turn.cosine, turn.sine);
}

}  // namespace DeepSeekV4Rotary

}  // namespace corvane

std::size_t std::hash<corvane::DeepSeekV4RotaryParameters>::operator()(
    const corvane::DeepSeekV4RotaryParameters& p) const noexcept {
    std::size_t seed =
        corvane::combinedHash(p.dimension, p.originalSequenceLength, p.base, p.factor, p.betaFast, p.betaSlow);
    // The table is mixed in as well because equality compares it; the order of the entries affects
    // the result.
    for (const double value : p.frequencies) corvane::combineHash(seed, std::hash<double>{}(value));
    return seed;
}
