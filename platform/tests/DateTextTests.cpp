/*
 * Pins the conversions between SystemTime and ISO-8601 text, and between SystemTime and seconds
 * counted from the start of 2001. The formatter is checked against literal text, then the parser
 * against the formatter's own output. Text that cannot be read gives nullopt rather than an
 * exception.
 */
#include "platform/json/DateText.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono;

TEST(DateText, FormatsUTCWithMillisecondsOrSeconds) {
    const SystemTime time = sys_days{year{2026} / 12 / 15} + hours{4} + minutes{35} + seconds{19} + milliseconds{123};
    EXPECT_EQ(iso8601Text(time), "2026-12-15T04:35:19.123Z");
    EXPECT_EQ(iso8601Text(time, DatePrecision::seconds), "2026-12-15T04:35:19Z");
    EXPECT_EQ(iso8601Text(SystemTime{}), "1970-01-01T00:00:00.000Z");
    // Before 1970 the time is still cut toward the past.
    EXPECT_EQ(iso8601Text(SystemTime{} - milliseconds{1}), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(iso8601BasicText(time), "20261215T043519Z");
}

TEST(DateText, ParsesWhatItWritesAndRefusesTheRest) {
    // A leap day with 7 milliseconds: the fraction has to be written as .007, since .7 would read
    // back as 700 milliseconds.
    const SystemTime time = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{58} + milliseconds{7};
    EXPECT_EQ(parseISO8601(iso8601Text(time)), time);
    EXPECT_EQ(parseISO8601("2024-02-29T23:59:58Z"), time - milliseconds{7});
    // Each text breaks one rule, such as a day that February lacks, a missing Z, a dot with no
    // digits after it, hour 24 or full-width digits.
    for (const char* bad :
         {"", "2024-02-30T00:00:00Z", "2024-02-29 23:59:58Z", "2024-02-29T23:59:58", "2024-02-29T23:59:58.Z",
          "2024-02-29T24:00:00Z", "2024-02-29T23:59:58+01:00", "2024-13-01T00:00:00Z", "２０２４-02-29T23:59:58Z"}) {
        EXPECT_EQ(parseISO8601(bad), std::nullopt) << bad;
    }
}

TEST(DateText, RefusesYearsOutsideTheClockInsteadOfWrappingAround) {
    // The clock counts nanoseconds in 64 bits: 1677-09-21T00:12:43.145224192Z to
    // 2262-04-11T23:47:16.854775807Z. Four-digit years beyond either end are refused, in both
    // forms, rather than overflowing into another date.
    for (const char* outside :
         {"1012-03-01T00:00:00Z", "0000-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "1677-01-01T00:00:00.5Z",
          "2262-04-11T23:47:17Z", "2262-04-11T23:47:16.9Z", "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        // The fraction counts too: 23:47:16.9 lies past the clock's end at 23:47:16.854, and
        // 00:12:43 lies before its start at 00:12:43.145.
        EXPECT_EQ(parseISO8601(outside), std::nullopt) << outside;
        EXPECT_EQ(parseISO8601WholeSeconds(outside), std::nullopt) << outside;
    }
    // The last whole seconds inside either end still read, and write back the same.
    for (const char* inside :
         {"1677-09-21T00:12:44Z", "1678-01-01T00:00:00Z", "2261-12-31T23:59:59Z", "2262-04-11T23:47:15Z"}) {
        const auto date = parseISO8601WholeSeconds(inside);
        ASSERT_TRUE(date.has_value()) << inside;
        EXPECT_EQ(iso8601Text(*date, DatePrecision::seconds), inside);
    }
}

TEST(DateText, ReferenceDateSeconds) {
    const SystemTime reference = sys_days{year{2001} / 1 / 1};
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(reference), 0.0);
    // From 1970 to 2001 there are 11,323 days, and 11,323 * 86,400 = 978,307,200 seconds.
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(SystemTime{}), -978307200.0);
    EXPECT_EQ(fromSecondsSinceReferenceDate(86400.5), reference + hours{24} + milliseconds{500});
    // A value far beyond the clock is clamped to its maximum, because converting an out-of-range
    // double to an integer is undefined.
    EXPECT_EQ(fromSecondsSinceReferenceDate(1e300), SystemTime::max());
}

}  // namespace
}  // namespace corvane
