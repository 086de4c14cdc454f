/*
 * Builds the cosines and sines that turn channel pairs. init checks its arguments, derives one
 * frequency per pair, adjusts them when a context length is given and refuses unusable results
 * before it fills the table. forBlock chooses init's arguments from the configuration. row then
 * serves a position from the stored rows or through computeRow, which also filled them, so both
 * modes give the same floats.
 */
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {

DeepSeekV41RotaryTable DeepSeekV41RotaryTable::forBlock(const DeepSeekV41Config& config, std::int64_t block,
                                                        std::int64_t positionCount, bool onDemand) {
    const bool compressed = config.compressionRatio(block) != 0;
    return init(config.ropeHeadDimension, positionCount, compressed ? config.ropeOriginalLength : 0, onDemand,
                compressed ? config.compressionRopeTheta : config.ropeTheta, config.ropeFactor,
                static_cast<float>(config.ropeBetaFast), static_cast<float>(config.ropeBetaSlow));
}

DeepSeekV41RotaryTable DeepSeekV41RotaryTable::init(std::int64_t dimension, std::int64_t positionCount,
                                                    std::int64_t baseContextLength, bool onDemand, float base,
                                                    float factor, float betaFast, float betaSlow) {
    if (dimension < 1 || dimension % 2 != 0 || positionCount < 1)
        throw DeepSeekV41Error::configuration(
            "rotary dimension must be positive and even and the position count positive; got " +
            std::to_string(dimension) + " and " + std::to_string(positionCount));
    // A base above 1 keeps logBase positive below, where it is a divisor.
    if (!std::isfinite(base) || !(base > 1) || !deepseekV4::isFinitePositive(factor) ||
        !deepseekV4::isFinitePositive(betaFast) || !deepseekV4::isFinitePositive(betaSlow) || baseContextLength < 0)
        throw DeepSeekV41Error::configuration(
            "rotary base, factor and correction rotations must be finite and positive");
    std::vector<float> f;
    f.reserve(static_cast<std::size_t>(dimension / 2));
    for (std::int64_t i = 0; i < dimension / 2; ++i) {
        const float e = static_cast<float>(2 * i) / static_cast<float>(dimension);
        // The power is taken in double, but the exponent and the reciprocal are float32, and this
        // order of roundings fixes the last bits. With dimension 8 and base 10000 the frequencies
        // are about 1, 0.1, 0.01 and 0.001.
        f.push_back(1.0f / static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(e))));
    }
    if (baseContextLength > 0) {
        const double pi = 3.141592653589793;
        const double logBase = std::log(static_cast<double>(base));
        const double r = static_cast<double>(dimension);
        const double length = static_cast<double>(baseContextLength);
        // low and high are pair indices: up to low a frequency is kept, from high on it is divided
        // by factor. high may reach dimension − 1 although the pairs end at dimension / 2 − 1; the
        // ramp then stops short of 1 at the last pair.
        const double low = std::max(std::floor(r * std::log(length / (betaFast * 2 * pi)) / (2 * logBase)), 0.0);
        const double high = std::min(std::ceil(r * std::log(length / (betaSlow * 2 * pi)) / (2 * logBase)), r - 1);
        // When high is not above low, the small span avoids a division by zero and makes the ramp
        // a step: pair low is kept and the next is fully divided.
        const float span = static_cast<float>(high - low > 0 ? high - low : 0.001);
        for (std::size_t i = 0; i < f.size(); ++i) {
            // With low 2, high 6 and factor 4, pair 4 has ramp 0.5 and smooth 0.5, giving 0.5·f +
            // 0.5·f/4 = 0.625·f.
            const float ramp = (static_cast<float>(i) - static_cast<float>(low)) / span;
            const float smooth = ramp <= 0 ? 1.0f : 1.0f - std::min(ramp, 1.0f);
            f[i] = f[i] * smooth + (f[i] / factor) * (1.0f - smooth);
        }
    }
    // Checked after the correction, because the division by factor can overflow or underflow even
    // when every argument passed.
    for (const float v : f)
        if (!deepseekV4::isFinitePositive(v))
            throw DeepSeekV41Error::configuration("rotary frequency table is not finite and positive");
    DeepSeekV41RotaryTable table;
    table.dimension = dimension;
    table.positionCount = positionCount;
    table.isOnDemand = onDemand;
    table.frequencies = std::move(f);
    if (!onDemand) {
        const auto half = static_cast<std::size_t>(dimension / 2);
        table.cosines.reserve(static_cast<std::size_t>(positionCount) * half);
        table.sines.reserve(static_cast<std::size_t>(positionCount) * half);
        // computeRow reads table.frequencies, so they must be moved in before this loop; f is no
        // longer usable here.
        for (std::int64_t p = 0; p < positionCount; ++p) {
            auto [c, s] = computeRow(p, table.frequencies);
            table.cosines.insert(table.cosines.end(), c.begin(), c.end());
            table.sines.insert(table.sines.end(), s.begin(), s.end());
        }
    }
    return table;
}

std::pair<std::vector<float>, std::vector<float>> DeepSeekV41RotaryTable::row(std::int64_t position) const {
    // The bound holds on demand too, where no stored row would limit the position.
    if (position < 0 || position >= positionCount)
        throw DeepSeekV41Error::configuration("rotary position " + std::to_string(position) + " is outside the " +
                                              std::to_string(positionCount) + "-row table");
    if (isOnDemand) return computeRow(position, frequencies);
    const auto half = static_cast<std::ptrdiff_t>(dimension / 2);
    // With dimension 8, position 3 starts at float 12 and takes four values.
    const auto first = static_cast<std::ptrdiff_t>(position) * half;
    return {std::vector<float>(cosines.begin() + first, cosines.begin() + first + half),
            std::vector<float>(sines.begin() + first, sines.begin() + first + half)};
}

std::pair<std::vector<float>, std::vector<float>> DeepSeekV41RotaryTable::computeRow(
    std::int64_t position, const std::vector<float>& frequencies) {
    std::vector<float> c, s;
    c.reserve(frequencies.size());
    s.reserve(frequencies.size());
    for (const float f : frequencies) {
        // The product is rounded to float32 before cosine and sine are taken in double. Forming it
        // in double would change the values, most visibly at large positions.
        const float angle = f * static_cast<float>(position);
        c.push_back(static_cast<float>(std::cos(static_cast<double>(angle))));
        s.push_back(static_cast<float>(std::sin(static_cast<double>(angle))));
    }
    return {std::move(c), std::move(s)};
}

}  // namespace corvane
