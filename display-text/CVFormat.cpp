/*
 * Turns byte counts, whole numbers, token rates, fractions and durations into short display text.
 * Numbers are rounded by a shared fixed-decimal helper, and the size functions also read the
 * rounded text back, so that unit and decimals are chosen from what the reader will see. Rates,
 * percentages and durations that cannot be shown give the shared missing text instead of an error.
 * Slow rates are passed on to the duration formatter. Nothing here keeps state between calls.
 */
#include "display-text/CVFormat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

// 2^63: the first value whose whole part leaves signed 64 bits.
constexpr double cvFormatSignedLimit = 9223372036854775808.0;

// Automatic decimals of a size value: none from 100, one from 10, else two.
int cvFormatAutomaticDecimals(double value) {
    if (value >= 100) return 0;
    if (value >= 10) return 1;
    return 2;
}

}  // namespace

double CVFormat::displayRoundTrip(double value, int decimals) {
    const std::string text = fixedText(value, decimals);
    double parsed = 0;
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, parsed, std::chars_format::fixed);
    if (result.ec != std::errc() || result.ptr != end) return value;
    return parsed;
}

namespace {

// A byte count in units `step` apart, from the third (mega) unit on: "0 <unit>", "<1 <unit>", then
// the value with the automatic (or given) decimals; a value that would show as `step` of a unit
// moves to the next one.
std::string cvFormatScaledBytes(std::uint64_t count, std::optional<int> decimals, double step,
                                const std::string_view (&units)[6]) {
    constexpr std::size_t mega = 2;
    constexpr std::size_t largest = 5;
    if (count == 0) return "0 " + std::string(units[mega]);
    // Below one whole unit no fraction is shown: 999,999 bytes in steps of 1000 gives "<1 MB".
    if (static_cast<double>(count) < step * step) return "<1 " + std::string(units[mega]);

    double value = static_cast<double>(count) / step / step;
    std::size_t unit = mega;
    // The loop stops at the last unit, so larger counts stay there with a value that may exceed
    // step.
    while (value >= step && unit < largest) {
        value /= step;
        ++unit;
    }
    const int rounding = decimals ? std::clamp(*decimals, 0, 60) : cvFormatAutomaticDecimals(value);
    // 999,600,000 bytes is 999.6 MB, which would round to "1000 MB", so it moves up and shows as
    // "1.00 GB".
    if (unit < largest && CVFormat::displayRoundTrip(value, rounding) >= step) {
        value /= step;
        ++unit;
    }
    // Rounding can carry a value into a range with fewer decimals. 9.996 calls for two and would
    // show as 10.00, which calls for one, so the text is "10.0". Decimals given by the caller are
    // kept.
    const int shown =
        decimals
            ? rounding
            : std::min(cvFormatAutomaticDecimals(CVFormat::displayRoundTrip(value, cvFormatAutomaticDecimals(value))),
                       cvFormatAutomaticDecimals(value));
    return fixedText(value, shown) + " " + std::string(units[unit]);
}

}  // namespace

std::string CVFormat::bytes(std::uint64_t count, std::optional<int> decimals) {
    static constexpr std::string_view units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    return cvFormatScaledBytes(count, decimals, 1000, units);
}

std::string CVFormat::binaryBytes(std::uint64_t count, std::optional<int> decimals) {
    static constexpr std::string_view units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    return cvFormatScaledBytes(count, decimals, 1024, units);
}

// Sign and magnitude come apart, so the magnitude may use the full unsigned range. Zero never gets
// a minus sign.
std::string CVFormat::groupedWhole(bool negative, std::uint64_t magnitude) {
    const std::string digits = std::to_string(magnitude);
    std::string out = negative && magnitude != 0 ? "-" : "";
    out.reserve(out.size() + digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: 1234567 has six left at
        // index 1 and three at index 4, giving 1,234,567.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string CVFormat::rate(std::optional<double> tokensPerSecond) {
    if (!tokensPerSecond) return std::string(missing);
    const double r = *tokensPerSecond;
    if (!std::isfinite(r) || r <= 0 || r >= cvFormatSignedLimit) return std::string(missing);
    if (r >= 1) return fixedText(r, 1) + " tok/s";
    // Slow rates also show their inverse: 0.5 gives "0.5 tok/s (2.0 s/tok)". Below 0.2 only the
    // wait is shown, so 0.1 gives "0:10 / token".
    if (r >= 0.2) return fixedText(r, 1) + " tok/s (" + fixedText(1 / r, 1) + " s/tok)";
    const std::string wait = clockDuration(1 / r);
    // A tiny rate can make 1 / r too large for clockDuration. The missing text is then returned
    // without the suffix.
    if (wait == missing) return wait;
    return wait + " / token";
}

std::string CVFormat::percent(double fraction, int decimals) {
    const double scaled = fraction * 100;
    // The test is on the product, since a finite fraction can overflow when multiplied by 100.
    if (!std::isfinite(scaled) || std::fabs(scaled) >= cvFormatSignedLimit) return std::string(missing);
    // Adding zero turns a negative zero into zero, so it never shows as "-0.0%".
    return fixedText(scaled + 0.0, std::clamp(decimals, 0, 60)) + "%";
}

std::string CVFormat::clockDuration(double seconds) {
    if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0) return std::string(missing);
    // Rounding comes before the split, so 59.6 becomes 60 and shows as "1:00", never "0:60".
    const double rounded = std::round(seconds);
    // Converting a double of 2^63 or more to a signed 64-bit integer is undefined, so the limit is
    // tested before the cast.
    if (rounded >= cvFormatSignedLimit) return std::string(missing);
    const auto whole = static_cast<std::int64_t>(rounded);
    const std::int64_t secondsPart = whole % 60;
    const std::string secondsText = (secondsPart < 10 ? "0" : "") + std::to_string(secondsPart);
    // Minutes are unpadded below an hour, so 65 gives "1:05". From an hour on they take two
    // digits, so 3661 gives "1:01:01".
    if (whole < 3600) return std::to_string(whole / 60) + ":" + secondsText;
    const std::int64_t minutesPart = whole / 60 % 60;
    return std::to_string(whole / 3600) + ":" + (minutesPart < 10 ? "0" : "") + std::to_string(minutesPart) + ":" +
           secondsText;
}

}  // namespace corvane
