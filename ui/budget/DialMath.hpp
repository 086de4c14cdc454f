// The memory dial's arithmetic: the key step, the budgets that drags, arrow keys and the slider
// propose, and where the thumb sits. Unsigned and saturating, so no budget wraps or overflows.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

struct DialMath {
    static constexpr double thumbWidth = 6;
    static constexpr double thumbHeight = 40;
    static constexpr double trackHeight = 34;
    static constexpr double barHeight = 30;

    // ceiling / 200 from a ceiling of 200 bytes up, else 1 byte.
    static std::uint64_t keyStep(std::uint64_t deviceCeilingBytes);
    // The budget at a pointer's x on a track `width` wide: f = x / width clamped to 0 ... 1 (a
    // negative or undefined fraction is 0), times the ceiling, truncated. None before the track has
    // a width.
    static std::optional<std::uint64_t> dragProposal(double x, double width, std::uint64_t deviceCeilingBytes);
    // f x ceiling truncated toward zero: 0 for NaN or f <= 0, the ceiling for f >= 1.
    static std::uint64_t fractionOfCeiling(double fraction, std::uint64_t deviceCeilingBytes);
    // The budget one step down (`increase` false) or up, within 0 ... ceiling.
    static std::uint64_t keyProposal(std::uint64_t budgetBytes, std::uint64_t deviceCeilingBytes, bool increase);
    // The slider's range ends at max(ceiling, 1).
    static std::uint64_t sliderMaximum(std::uint64_t deviceCeilingBytes);
    // A value the slider was set to: negative or NaN raised to 0, the fraction truncated, at most the
    // slider's maximum.
    static std::uint64_t sliderProposal(double value, std::uint64_t deviceCeilingBytes);
    // The thumb's left edge: centred on the budget, kept within 0 ... width - 6.
    static double thumbOffset(std::uint64_t budgetBytes, std::uint64_t deviceCeilingBytes, double width);
};

}  // namespace corvane
