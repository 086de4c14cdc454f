// Locale-free display texts of the numbers the application measures: byte sizes, token rates,
// durations, fractions and grouped whole numbers. Absent, invalid or out-of-range values show "—".
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvane {

struct CVFormat {
    // The text shown for an absent, non-finite or out-of-range value.
    static constexpr std::string_view missing = "—";

    // Sizes.

    // A byte count in decimal units: "0 MB", "<1 MB", then MB, GB, TB or PB (steps of 1000). Without
    // `decimals`, 2 below 10, 1 below 100 and none from 100; a value that would show as 1000 of a
    // unit moves to the next one ("1.00 GB", never "1000 MB"). PB is the largest unit.
    static std::string bytes(std::uint64_t count, std::optional<int> decimals = std::nullopt);
    // The value as `fixedText(value, decimals)` reads back, or the value itself when that text does
    // not parse whole.
    static double displayRoundTrip(double value, int decimals);

    // Whole numbers.

    // Decimal digits grouped in threes with "," whatever the process locale, "-" in front of a
    // negative value (the most negative value included): 12345678 shows as "12,345,678".
    template <std::integral Whole>
    static std::string integer(Whole value) {
        if constexpr (std::is_signed_v<Whole>) {
            const auto wide = static_cast<std::int64_t>(value);
            const std::uint64_t magnitude =
                wide < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(wide) : static_cast<std::uint64_t>(wide);
            return groupedWhole(wide < 0, magnitude);
        } else {
            return groupedWhole(false, static_cast<std::uint64_t>(value));
        }
    }
    // The shared whole-number formatter under the names its callers use; it always gives a text.
    template <std::integral Whole>
    static std::string integerFormatter(Whole value) {
        return integer(value);
    }
    template <std::integral Whole>
    static std::string countFormatter(Whole value) {
        return integer(value);
    }
    static std::string groupedWhole(bool negative, std::uint64_t magnitude);

    // Rates and fractions.

    // Tokens per second: "—" when absent, not above 0 or not finite; "%.1f tok/s" from 1 up;
    // "%.1f tok/s (%.1f s/tok)" from 0.2 up; below that the clock form of the seconds per token
    // followed by " / token" ("—" when that wait is out of range).
    static std::string rate(std::optional<double> tokensPerSecond);
    // `fraction` x 100 with `decimals` decimals (0 to 60) and "%": 0.1234 with 1 gives "12.3%".
    // Negative zero shows as zero; "—" when not finite or when the percentage reaches 2^63.
    static std::string percent(double fraction, int decimals);

    // Durations.

    // Seconds rounded to whole seconds (halves away from zero) as "m:ss" below an hour and "h:mm:ss"
    // from an hour on, hours not wrapped at 24. "—" for NaN, infinities, negative values other than
    // zero and values whose whole seconds do not fit in signed 64 bits.
    static std::string clockDuration(double seconds);
};

}  // namespace corvane
