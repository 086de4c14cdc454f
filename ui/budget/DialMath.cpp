/*
 * Maps pointer positions, key steps and slider values to byte budgets, and a budget back to a
 * thumb position. The functions keep no state; results computed in floating point return to
 * integers through dialTruncated.
 */
#include "ui/budget/DialMath.hpp"

#include <algorithm>
#include <cmath>

#include "ui/budget/TierBarLayout.hpp"

namespace corvane {

namespace {

// 2^64 as a double: the first value no unsigned 64-bit count can hold.
constexpr double dialTwoTo64 = 18446744073709551616.0;

std::uint64_t dialTruncated(double value, std::uint64_t limit) {
    // The negated test also catches NaN, for which every ordered comparison is false.
    if (!(value > 0)) return 0;
    // Must precede the cast: converting a double of 2^64 or more to uint64_t is undefined.
    if (value >= dialTwoTo64) return limit;
    return std::min(static_cast<std::uint64_t>(value), limit);
}

}  // namespace

std::uint64_t DialMath::keyStep(std::uint64_t deviceCeilingBytes) {
    return deviceCeilingBytes >= 200 ? deviceCeilingBytes / 200 : 1;
}

std::uint64_t DialMath::fractionOfCeiling(double fraction, std::uint64_t deviceCeilingBytes) {
    if (!(fraction > 0)) return 0;
    // Returns the ceiling itself, since a large one may lose low bits as a double.
    if (fraction >= 1) return deviceCeilingBytes;
    return dialTruncated(fraction * static_cast<double>(deviceCeilingBytes), deviceCeilingBytes);
}

std::optional<std::uint64_t> DialMath::dragProposal(double x, double width, std::uint64_t deviceCeilingBytes) {
    if (!(width > 0) || !std::isfinite(width)) return std::nullopt;
    return fractionOfCeiling(x / width, deviceCeilingBytes);
}

std::uint64_t DialMath::keyProposal(std::uint64_t budgetBytes, std::uint64_t deviceCeilingBytes, bool increase) {
    const std::uint64_t step = keyStep(deviceCeilingBytes);
    std::uint64_t proposed = 0;
    if (increase) {
        // Tests for overflow before adding, as the sum would wrap.
        proposed = budgetBytes > UINT64_MAX - step ? UINT64_MAX : budgetBytes + step;
    } else {
        proposed = budgetBytes > step ? budgetBytes - step : 0;
    }
    return std::min(proposed, deviceCeilingBytes);
}

std::uint64_t DialMath::sliderMaximum(std::uint64_t deviceCeilingBytes) {
    return std::max<std::uint64_t>(deviceCeilingBytes, 1);
}

std::uint64_t DialMath::sliderProposal(double value, std::uint64_t deviceCeilingBytes) {
    return dialTruncated(value, sliderMaximum(deviceCeilingBytes));
}

double DialMath::thumbOffset(std::uint64_t budgetBytes, std::uint64_t deviceCeilingBytes, double width) {
    if (!(width > 0) || !std::isfinite(width)) return 0;
    const double centre = tierBarScaled(budgetBytes, deviceCeilingBytes, width);
    // A centre of 100 on a track 200 wide gives 97; a centre of 0 gives -3, raised to 0.
    return std::max(0.0, std::min(centre - thumbWidth / 2, width - thumbWidth));
}

}  // namespace corvane
