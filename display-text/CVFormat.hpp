// Locale-free display texts of the numbers the application measures: byte sizes, token rates,
// durations, fractions and grouped whole numbers. Absent, invalid or out-of-range values show "—".
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json/DateText.hpp"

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
    // Sizes, counts, dates, rates and durations in the remaining forms the screens show.

    // "not measured" when absent or zero, else `bytes`.
    static std::string bytesOrNotMeasured(std::optional<std::uint64_t> count,
                                          std::optional<int> decimals = std::nullopt);
    // "not published" when zero, else `bytes`.
    static std::string bytesOrNotPublished(std::uint64_t count, std::optional<int> decimals = std::nullopt);
    // `bytes` of the magnitude (the most negative value included), "-" in front when negative.
    static std::string signedBytes(std::int64_t count, std::optional<int> decimals = std::nullopt);
    // Binary units: "0 MiB", "<1 MiB", then MiB, GiB, TiB or PiB (steps of 1024), decimals as `bytes`.
    static std::string binaryBytes(std::uint64_t count, std::optional<int> decimals = std::nullopt);
    // Grouped digits followed by " B"; `byteCountDigits` without the suffix.
    static std::string byteCount(std::uint64_t count);
    static std::string byteCount(std::int64_t count);
    static std::string byteCountDigits(std::uint64_t count);
    static std::string byteCountDigits(std::int64_t count);
    // The grouped whole number under the name the pages use.
    template <std::integral Whole>
    static std::string count(Whole value) {
        return integer(value);
    }

    // "yyyy-MM-dd HH:mm" in the process's time zone; "—" outside the years the calendar holds.
    static std::string date(SystemTime date);
    static std::string dateTime(SystemTime date) { return CVFormat::date(date); }

    // Bytes per second: "—" when absent, not above 0 or not finite; "%.0f MB/s" below 1 GB/s, else
    // "%.2f GB/s".
    static std::string byteRate(std::optional<double> bytesPerSecond);
    // A token rate as words: "rate not yet measured" when absent, not above 0 or not finite;
    // "%.1f tokens per second" from 1 up; else "%.0f seconds per token" below 90 s and "%.1f minutes
    // per token" from 90 s.
    static std::string tokenRate(std::optional<double> tokensPerSecond);

    // "%.2f s" below 1, "%.1f s" below 90, else `clockDuration`; "—" when invalid as for the clock.
    static std::string seconds(double seconds);
    // "%.1f seconds" below 90, "%.1f minutes" below 5400, else "%.1f hours"; "not reported" when
    // invalid as for the clock.
    static std::string duration(double seconds);
    // "%.0f s" below 90, "%.0f min" below 5400, "%.1f h" below 172800, else "%.1f days"; "—" when
    // absent, not finite or negative.
    static std::string coarseDuration(std::optional<double> seconds);
    // "just now" below a minute (a future date included), "N min ago", "N h ago", "1 day ago",
    // "N days ago"; "—" when the elapsed time is NaN or its whole days leave signed 64 bits.
    static std::string timeAgo(SystemTime date, SystemTime now);
    static std::string timeAgoElapsed(double elapsedSeconds);

    // The first `head` characters, "…" and the last `tail` when head + tail + 1 is less than the
    // text's length in user-perceived characters; otherwise the text unchanged.
    static std::string middleTruncated(std::string_view text, std::size_t head, std::size_t tail);
};

}  // namespace corvane
