// Date texts of the stored documents and reports: ISO-8601 in UTC ("2026-12-15T04:35:19.123Z",
// or whole seconds "2026-12-15T04:35:19Z") and seconds since the reference date 2001-01-01 UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using SystemTime = std::chrono::system_clock::time_point;

enum class DatePrecision { seconds, milliseconds };

// Seconds from the Unix epoch to 2001-01-01T00:00:00Z.
inline constexpr std::int64_t referenceDateUnixSeconds = 978307200;

// Formats in UTC; the time is cut (not rounded) to the precision.
std::string iso8601Text(SystemTime time, DatePrecision precision = DatePrecision::milliseconds);

// The basic form in whole seconds, for file names: "20261215T043519Z".
std::string iso8601BasicText(SystemTime time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; absent for any other text, an impossible date, or one
// outside the range SystemTime holds (years 1678 to 2261 are always inside).
std::optional<SystemTime> parseISO8601(std::string_view text);

// Reads only the whole-second form "YYYY-MM-DDTHH:MM:SSZ"; a fraction or any other text is absent.
std::optional<SystemTime> parseISO8601WholeSeconds(std::string_view text);

double secondsSinceReferenceDate(SystemTime time);
SystemTime fromSecondsSinceReferenceDate(double seconds);

}  // namespace corvane
