// The size, count, date, rate and duration texts beyond the core forms of CVFormat.cpp.
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "display-text/CVFormat.hpp"
#include "platform/text/NumberText.hpp"
#include "platform/text/Utf8Repair.hpp"

namespace corvane {

namespace {

// 2^63, which a double holds exactly. The largest signed 64-bit value would round up to it, so
// only values strictly below may be cast to std::int64_t.
constexpr double cvFormatTextsSignedLimit = 9223372036854775808.0;

// Negative zero counts as valid, because -0.0 < 0 is false. Huge finite values pass as well;
// seconds leaves those to clockDuration.
bool cvFormatTextsClockInvalid(double seconds) { return std::isnan(seconds) || std::isinf(seconds) || seconds < 0; }

std::string twoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

std::string CVFormat::bytesOrNotMeasured(std::optional<std::uint64_t> count, std::optional<int> decimals) {
    if (!count || *count == 0) return "not measured";
    return bytes(*count, decimals);
}

std::string CVFormat::bytesOrNotPublished(std::uint64_t count, std::optional<int> decimals) {
    if (count == 0) return "not published";
    return bytes(count, decimals);
}

std::string CVFormat::signedBytes(std::int64_t count, std::optional<int> decimals) {
    // Negating in unsigned arithmetic covers the most negative value, whose magnitude 2^63 has no
    // signed counterpart. The sign goes in front of whatever bytes gives, so -1 shows as "-<1 MB".
    const std::uint64_t magnitude =
        count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    return (count < 0 ? "-" : "") + bytes(magnitude, decimals);
}

// A plain int converts equally well to either overload and does not compile, so callers pass a
// std::uint64_t or std::int64_t.
std::string CVFormat::byteCount(std::uint64_t count) { return integer(count) + " B"; }
std::string CVFormat::byteCount(std::int64_t count) { return integer(count) + " B"; }
std::string CVFormat::byteCountDigits(std::uint64_t count) { return integer(count); }
std::string CVFormat::byteCountDigits(std::int64_t count) { return integer(count); }

std::string CVFormat::date(SystemTime date) {
    // Rounds toward the past, so half a second before the epoch becomes -1 and falls in the minute
    // before it, not in the epoch's own minute.
    const auto secondsSinceEpoch = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
    const auto time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) return std::string(missing);
    // tm_year counts from 1900 and may lie near the top of int, so the addition is done in a wider
    // type.
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    if (year < 0 || year > 9999) return std::string(missing);
    std::string yearText = std::to_string(year);
    while (yearText.size() < 4) yearText.insert(0, "0");
    return yearText + "-" + twoDigits(local.tm_mon + 1) + "-" + twoDigits(local.tm_mday) + " " +
           twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min);
}

std::string CVFormat::byteRate(std::optional<double> bytesPerSecond) {
    if (!bytesPerSecond || !std::isfinite(*bytesPerSecond) || *bytesPerSecond <= 0) return std::string(missing);
    const double r = *bytesPerSecond;
    // The unit is picked before rounding, so 999999999 stays in MB and shows as "1000 MB/s".
    if (r < 1000000000) return fixedText(r / 1000000, 0) + " MB/s";
    return fixedText(r / 1000000000, 2) + " GB/s";
}

std::string CVFormat::tokenRate(std::optional<double> tokensPerSecond) {
    if (!tokensPerSecond || !std::isfinite(*tokensPerSecond) || *tokensPerSecond <= 0) return "rate not yet measured";
    const double r = *tokensPerSecond;
    if (r >= 1) return fixedText(r, 1) + " tokens per second";
    // 0.01 tokens per second gives 100 s, past the 90 s limit, and shows as "1.7 minutes per
    // token".
    const double s = 1 / r;
    if (s < 90) return fixedText(s, 0) + " seconds per token";
    return fixedText(s / 60, 1) + " minutes per token";
}

std::string CVFormat::seconds(double seconds) {
    if (cvFormatTextsClockInvalid(seconds)) return std::string(missing);
    // Adding 0.0 turns -0.0 into 0.0, so the text is "0.00 s" without a minus sign.
    if (seconds < 1) return fixedText(seconds + 0.0, 2) + " s";
    if (seconds < 90) return fixedText(seconds, 1) + " s";
    return clockDuration(seconds);
}

std::string CVFormat::duration(double seconds) {
    if (cvFormatTextsClockInvalid(seconds)) return "not reported";
    if (seconds < 90) return fixedText(seconds + 0.0, 1) + " seconds";
    if (seconds < 5400) return fixedText(seconds / 60, 1) + " minutes";
    return fixedText(seconds / 3600, 1) + " hours";
}

std::string CVFormat::coarseDuration(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::string(missing);
    const double s = *seconds + 0.0;
    if (s < 90) return fixedText(s, 0) + " s";
    if (s < 5400) return fixedText(s / 60, 0) + " min";
    // 172800 s is two days, so the plural "days" below starts at "2.0 days".
    if (s < 172800) return fixedText(s / 3600, 1) + " h";
    return fixedText(s / 86400, 1) + " days";
}

std::string CVFormat::timeAgo(SystemTime date, SystemTime now) {
    // Through doubles, so that dates far apart cannot overflow the clock's integer ticks.
    const double elapsed = std::chrono::duration<double>(now.time_since_epoch()).count() -
                           std::chrono::duration<double>(date.time_since_epoch()).count();
    return timeAgoElapsed(elapsed);
}

std::string CVFormat::timeAgoElapsed(double elapsed) {
    if (std::isnan(elapsed)) return std::string(missing);
    if (elapsed < 60) return "just now";
    // The casts cut off the fraction, so a unit counts only once it is complete: 119 s is "1 min
    // ago" and 7300 s is "2 h ago".
    if (elapsed < 3600) return std::to_string(static_cast<std::int64_t>(elapsed / 60)) + " min ago";
    if (elapsed < 86400) return std::to_string(static_cast<std::int64_t>(elapsed / 3600)) + " h ago";
    const double days = std::trunc(elapsed / 86400);
    // Positive infinity stops here as well; casting a double outside the signed range would be
    // undefined behaviour.
    if (!(days < cvFormatTextsSignedLimit)) return std::string(missing);
    const auto n = static_cast<std::int64_t>(days);
    if (n == 1) return "1 day ago";
    return std::to_string(n) + " days ago";
}

std::string CVFormat::middleTruncated(std::string_view text, std::size_t head, std::size_t tail) {
    // The boundaries below are byte offsets into this copy, so the cuts must be made in it and not
    // in text.
    const std::string repaired = repairedUtf8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // The iterator reads repaired through this handle without copying it, so repaired has to
    // outlive both. The null argument makes ICU allocate the handle, which is why both ways out
    // call utext_close.
    UText* utext = utext_openUTF8(nullptr, repaired.data(), static_cast<std::int64_t>(repaired.size()), &status);
    if (U_FAILURE(status) || !characters) {
        utext_close(utext);
        return repaired;
    }
    characters->setText(utext, status);
    std::vector<std::size_t> boundaries;
    // n characters give n + 1 offsets, from 0 to the byte size; an empty text gives only the 0.
    for (auto b = characters->first(); b != icu::BreakIterator::DONE; b = characters->next())
        boundaries.push_back(static_cast<std::size_t>(b));
    characters.reset();
    utext_close(utext);
    const std::size_t length = boundaries.empty() ? 0 : boundaries.size() - 1;
    // head + tail + 1 < length, written so that huge head or tail values cannot wrap.
    if (head >= length || tail >= length - head || length - head - tail <= 1) return repaired;
    // With 15 characters, head 8 and tail 5, the cuts are boundaries[8] and boundaries[10], which
    // drops two characters. With 14 only one would go, and the ellipsis would take its place
    // without shortening anything.
    return repaired.substr(0, boundaries[head]) + "\u2026" + repaired.substr(boundaries[length - tail]);
}

}  // namespace corvane
