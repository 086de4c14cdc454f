/*
 * Converts between clock times, ISO-8601 UTC text and seconds counted from a reference date.
 * Writing splits a time into calendar fields and pads each one; reading checks fixed character
 * positions, then the calendar, then the clock's range, and gives nullopt at the first failure.
 * The whole-second reader and the compact writer are built on the general ones.
 */
#include "platform/json/DateText.hpp"

#include "platform/json/DateExpectation.hpp"

#include <charconv>
#include <cmath>

namespace corvane {

namespace {

// The width counts digits only, so -5 at width 4 becomes "-0005"; a number longer than the width
// is written whole.
void appendPadded(std::string& out, long long value, int width) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value < 0 ? -value : value);
    (void)ec;
    const int digits = static_cast<int>(end - buffer);
    if (value < 0) out += '-';
    for (int i = digits; i < width; ++i) out += '0';
    out.append(buffer, end);
}

// Each character must be a digit because from_chars alone would accept a leading minus or stop
// early at a letter. On false, `value` is left untouched.
bool readNumber(std::string_view text, std::size_t at, std::size_t width, int& value) {
    if (at + width > text.size()) return false;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    std::from_chars(text.data() + at, text.data() + at + width, value);
    return true;
}

}  // namespace

std::string iso8601Text(SystemTime time, DatePrecision precision) {
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
    // millisecond before the epoch is 1969-12-31 at 23:59:59.999, where truncation would give a
    // negative clock part.
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{millis - day};
    std::string out;
    appendPadded(out, static_cast<int>(date.year()), 4);
    out += '-';
    appendPadded(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    appendPadded(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    appendPadded(out, clock.hours().count(), 2);
    out += ':';
    appendPadded(out, clock.minutes().count(), 2);
    out += ':';
    appendPadded(out, clock.seconds().count(), 2);
    if (precision == DatePrecision::milliseconds) {
        out += '.';
        appendPadded(out, clock.subseconds().count(), 3);
    }
    out += 'Z';
    return out;
}

std::string iso8601BasicText(SystemTime time) {
    std::string text = iso8601Text(time, DatePrecision::seconds);
    // Turns "2024-03-05T06:07:08Z" into "20240305T060708Z".
    std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
    return text;
}

std::optional<SystemTime> parseISO8601(std::string_view text) {
    using namespace std::chrono;
    int y, mo, d, h, mi, s;
    // The order matters: the length test comes before the first direct index, and 20 characters
    // cover every position up to the one after the seconds.
    if (!readNumber(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !readNumber(text, 5, 2, mo) ||
        text[7] != '-' || !readNumber(text, 8, 2, d) || text[10] != 'T' || !readNumber(text, 11, 2, h) ||
        text[13] != ':' || !readNumber(text, 14, 2, mi) || text[16] != ':' || !readNumber(text, 17, 2, s)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    long long nanos = 0;
    if (text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The first fraction digit is worth 100,000,000 ns and each later one a tenth of that, so
        // ".25" gives 200,000,000 + 50,000,000. After nine digits the scale is 0, and further
        // digits are accepted but add nothing.
        long long scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Second 60 is allowed for leap seconds and rolls over in the sum below: 23:59:60 becomes
    // 00:00:00 of the next day.
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    // Four digits reach years the clock cannot hold (its 64-bit count covers about 292 years either
    // side of 1970): whole seconds are checked against its range before converting, so such a
    // date is refused instead of wrapping around.
    const seconds whole = sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s};
    constexpr seconds earliest = ceil<seconds>(SystemTime::duration::min());
    constexpr seconds latest = floor<seconds>(SystemTime::duration::max());
    // The last whole second is refused too, because adding a fraction to it could pass the clock's
    // maximum.
    if (whole < earliest || whole >= latest) return std::nullopt;
    return SystemTime{duration_cast<SystemTime::duration>(whole) +
                      duration_cast<SystemTime::duration>(nanoseconds{nanos})};
}

std::string iso8601Expectation(std::string_view text, std::string expectation) {
    int year = 0;
    if (text.size() >= 5 && text[4] == '-' && readNumber(text, 0, 4, year) &&
        (year < earliestSupportedYear || year > latestSupportedYear)) {
        expectation += " with a year from " + std::to_string(earliestSupportedYear) + " to " +
                       std::to_string(latestSupportedYear) + " (not " + std::string(text.substr(0, 4)) + ")";
    }
    return expectation;
}

std::optional<SystemTime> parseISO8601WholeSeconds(std::string_view text) {
    // Twenty characters leave room for just the "Z" after the seconds, so no text with a fraction
    // gets through.
    if (text.size() != 20) return std::nullopt;
    return parseISO8601(text);
}

// A double cannot keep every nanosecond: around 1.7e9 Unix seconds, neighbouring values lie about
// 0.24 microseconds apart.
double secondsSinceReferenceDate(SystemTime time) {
    using namespace std::chrono;
    const double unixSeconds = duration<double>(time.time_since_epoch()).count();
    return unixSeconds - static_cast<double>(referenceDateUnixSeconds);
}

// Totals of 9.0e9 seconds or more either way become the clock's maximum or minimum, since
// converting an out-of-range double to an integer count is undefined. The negated comparison also
// catches NaN, which yields the minimum. Other values are rounded to the nearest clock tick.
SystemTime fromSecondsSinceReferenceDate(double seconds) {
    using namespace std::chrono;
    const double total = seconds + static_cast<double>(referenceDateUnixSeconds);
    // The clock's range ends about 292 years either side of 1970.
    if (!(std::fabs(total) < 9.0e9)) return total > 0 ? SystemTime::max() : SystemTime::min();
    const duration<double> sinceUnix{total};
    return SystemTime{round<SystemTime::duration>(sinceUnix)};
}

}  // namespace corvane
