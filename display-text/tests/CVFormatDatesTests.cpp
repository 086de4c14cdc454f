/*
 * Checks the size, count, rate, duration, age and date texts, the shortening of long texts, the
 * reading progress and the continuation that does nothing. Most checks are rows of two
 * parameterised suites: a text row carries the finished text next to the expected one, while a
 * reading row carries inputs and the test body makes the call. Checks that need set-up or a loop,
 * such as the time zone and the comparison with printf, are separate tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "display-text/CVFormat.hpp"
#include "display-text/ReplyContinuation.hpp"
#include "display-text/ReplyReadingProgress.hpp"

namespace corvane {
namespace {

// One row: the text already produced and the text wanted. GoogleTest builds the rows while it
// registers the tests, before a test body runs, so a call that depends on set-up in a body cannot
// be a row here.
struct FormatTextCase {
    // Becomes part of the test's name through the lambda given to each instantiation, so it must
    // be unique within its group and hold only letters, digits and underscores.
    const char* name;
    std::string actual;
    std::string expected;
};

// One fixture serves the four groups below; the group name in front keeps their tests apart.
class CVFormatTexts : public ::testing::TestWithParam<FormatTextCase> {};

TEST_P(CVFormatTexts, ShowTheText) { EXPECT_EQ(GetParam().actual, GetParam().expected) << GetParam().name; }

constexpr double formatInfinity = std::numeric_limits<double>::infinity();
constexpr double formatNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Sizes, CVFormatTexts,
    ::testing::Values(FormatTextCase{"NotMeasuredWhenAbsent", CVFormat::bytesOrNotMeasured(std::nullopt),
                                     "not measured"},
                      FormatTextCase{"NotMeasuredWhenZero", CVFormat::bytesOrNotMeasured(0), "not measured"},
                      FormatTextCase{"MeasuredSize", CVFormat::bytesOrNotMeasured(1500000), "1.50 MB"},
                      FormatTextCase{"NotPublishedWhenZero", CVFormat::bytesOrNotPublished(0), "not published"},
                      FormatTextCase{"PublishedSize", CVFormat::bytesOrNotPublished(60000000000), "60.0 GB"},
                      FormatTextCase{"SignedNegative", CVFormat::signedBytes(-1500000), "-1.50 MB"},
                      FormatTextCase{"SignedMinusOne", CVFormat::signedBytes(-1), "-<1 MB"},
                      FormatTextCase{"SignedMostNegative",
                                     CVFormat::signedBytes(std::numeric_limits<std::int64_t>::min()), "-9223 PB"},
                      FormatTextCase{"BinaryZero", CVFormat::binaryBytes(0), "0 MiB"},
                      FormatTextCase{"BinaryBelowOne", CVFormat::binaryBytes(1048575), "<1 MiB"},
                      FormatTextCase{"BinaryOne", CVFormat::binaryBytes(1048576), "1.00 MiB"},
                      FormatTextCase{"BinaryRollsOver", CVFormat::binaryBytes(1073741823), "1.00 GiB"},
                      FormatTextCase{"BinaryGiven", CVFormat::binaryBytes(3ULL << 30, 1), "3.0 GiB"},
                      FormatTextCase{"ByteCount", CVFormat::byteCount(std::uint64_t{1234567}), "1,234,567 B"},
                      FormatTextCase{"SignedByteCount", CVFormat::byteCount(std::int64_t{-1234}), "-1,234 B"},
                      FormatTextCase{"ByteCountDigits", CVFormat::byteCountDigits(std::uint64_t{1204}), "1,204"},
                      FormatTextCase{"Count", CVFormat::count(1204), "1,204"}),
    [](const auto& info) { return std::string(info.param.name); });

// 999999999 pins that the unit of a byte rate is chosen before rounding. Negative zero has to be
// caught by the "not above 0" test, since its inverse would be negative infinity.
INSTANTIATE_TEST_SUITE_P(
    Rates, CVFormatTexts,
    ::testing::Values(FormatTextCase{"ByteRateAbsent", CVFormat::byteRate(std::nullopt), "—"},
                      FormatTextCase{"ByteRateZero", CVFormat::byteRate(0.0), "—"},
                      FormatTextCase{"ByteRateNaN", CVFormat::byteRate(formatNaN), "—"},
                      FormatTextCase{"ByteRateJustBelowGB", CVFormat::byteRate(999999999.0), "1000 MB/s"},
                      FormatTextCase{"ByteRateGB", CVFormat::byteRate(1000000000.0), "1.00 GB/s"},
                      FormatTextCase{"ByteRateHuge", CVFormat::byteRate(1e300),
                                     [] {
                                         // 1e300 / 1e9 has 292 digits before the point; with two
                                         // decimals and the unit the text takes 300 characters, so
                                         // the buffer must stay larger than that.
                                         char text[400];
                                         std::snprintf(text, sizeof text, "%.2f GB/s", 1e300 / 1000000000);
                                         return std::string(text);
                                     }()},
                      FormatTextCase{"TokenRateAbsent", CVFormat::tokenRate(std::nullopt), "rate not yet measured"},
                      FormatTextCase{"TokenRateFast", CVFormat::tokenRate(12.34), "12.3 tokens per second"},
                      FormatTextCase{"TokenRateHalf", CVFormat::tokenRate(0.5), "2 seconds per token"},
                      FormatTextCase{"TokenRateSlow", CVFormat::tokenRate(0.01), "1.7 minutes per token"},
                      FormatTextCase{"TokenRateNegativeZero", CVFormat::tokenRate(-0.0), "rate not yet measured"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values on a limit belong to the next form: 90 s is already "1:30" and 5400 s already "1.5 h".
// Ages are cut and not rounded, so 36 hours, a day and a half, is "1 day ago". 1e300 is finite and
// passes the first validity check, yet must still end as a dash in both seconds and
// timeAgoElapsed.
INSTANTIATE_TEST_SUITE_P(
    Durations, CVFormatTexts,
    ::testing::Values(FormatTextCase{"SecondsHalf", CVFormat::seconds(0.5), "0.50 s"},
                      FormatTextCase{"SecondsNegativeZero", CVFormat::seconds(-0.0), "0.00 s"},
                      FormatTextCase{"SecondsBelowNinety", CVFormat::seconds(89.9), "89.9 s"},
                      FormatTextCase{"SecondsNinety", CVFormat::seconds(90), "1:30"},
                      FormatTextCase{"SecondsNegative", CVFormat::seconds(-1), "—"},
                      FormatTextCase{"SecondsHuge", CVFormat::seconds(1e300), "—"},
                      FormatTextCase{"DurationMinutes", CVFormat::duration(120), "2.0 minutes"},
                      FormatTextCase{"DurationSeconds", CVFormat::duration(5), "5.0 seconds"},
                      FormatTextCase{"DurationHours", CVFormat::duration(7200), "2.0 hours"},
                      FormatTextCase{"DurationInfinity", CVFormat::duration(formatInfinity), "not reported"},
                      FormatTextCase{"DurationNaN", CVFormat::duration(formatNaN), "not reported"},
                      FormatTextCase{"CoarseAbsent", CVFormat::coarseDuration(std::nullopt), "—"},
                      FormatTextCase{"CoarseSeconds", CVFormat::coarseDuration(45.4), "45 s"},
                      FormatTextCase{"CoarseMinutes", CVFormat::coarseDuration(600), "10 min"},
                      FormatTextCase{"CoarseHours", CVFormat::coarseDuration(5400), "1.5 h"},
                      FormatTextCase{"CoarseTwoDays", CVFormat::coarseDuration(172800), "2.0 days"},
                      FormatTextCase{"CoarseNegative", CVFormat::coarseDuration(-1), "—"},
                      FormatTextCase{"AgoJustNow", CVFormat::timeAgoElapsed(59), "just now"},
                      FormatTextCase{"AgoFuture", CVFormat::timeAgoElapsed(-3600), "just now"},
                      FormatTextCase{"AgoOneMinute", CVFormat::timeAgoElapsed(119), "1 min ago"},
                      FormatTextCase{"AgoHours", CVFormat::timeAgoElapsed(7300), "2 h ago"},
                      FormatTextCase{"AgoThirtySixHours", CVFormat::timeAgoElapsed(36 * 3600), "1 day ago"},
                      FormatTextCase{"AgoTwoDays", CVFormat::timeAgoElapsed(48 * 3600), "2 days ago"},
                      FormatTextCase{"AgoFarPast", CVFormat::timeAgoElapsed(1e18), "11574074074074 days ago"},
                      FormatTextCase{"AgoBeyondSigned", CVFormat::timeAgoElapsed(1e300), "—"},
                      FormatTextCase{"AgoNaN", CVFormat::timeAgoElapsed(formatNaN), "—"}),
    [](const auto& info) { return std::string(info.param.name); });

// Head 8 and tail 5 leave one character over in a text of 14, which stays whole, and two in a text
// of 15, which is cut. In the third row each letter with its combining accent is two code points
// and three bytes but one character, so the text counts as four. The last row returns at the first
// comparison, before a subtraction could wrap.
INSTANTIATE_TEST_SUITE_P(
    Truncation, CVFormatTexts,
    ::testing::Values(
        FormatTextCase{"FourteenKept", CVFormat::middleTruncated("0123456789abcd", 8, 5), "0123456789abcd"},
        FormatTextCase{"FifteenShortened", CVFormat::middleTruncated("0123456789abcde", 8, 5), "01234567…abcde"},
        FormatTextCase{"GraphemesCounted", CVFormat::middleTruncated("e\u0301e\u0301e\u0301e\u0301", 1, 1),
                       "e\u0301…e\u0301"},
        FormatTextCase{"HugeHeadKeepsText", CVFormat::middleTruncated("abc", SIZE_MAX, SIZE_MAX), "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CVFormatDate, ShowsDateAndMinutesInTheProcessTimeZone) {
    setenv("TZ", "UTC", 1);
    // localtime_r need not read TZ again by itself, so the new zone is applied explicitly before
    // the first conversion.
    tzset();
    // This moment is 22:13:20 UTC; the seconds are dropped from the text.
    const SystemTime time{std::chrono::seconds(1700000000)};
    EXPECT_EQ(CVFormat::date(time), "2023-11-14 22:13");
    EXPECT_EQ(CVFormat::dateTime(time), "2023-11-14 22:13");
}

// The two ends of the clock lie further apart than its signed tick count can express, so
// subtracting the time points directly would overflow.
TEST(CVFormatAgo, ComparesDatesFarApartWithoutOverflow) {
    const SystemTime earliest = SystemTime::min();
    const SystemTime latest = SystemTime::max();
    // The date comes first and the present second, so here the date lies in the future and the
    // elapsed time is negative.
    EXPECT_EQ(CVFormat::timeAgo(latest, earliest), "just now");
    EXPECT_EQ(CVFormat::timeAgo(earliest, latest), "213503 days ago");
}

// The fixed forms agree with the C library's printf in the C locale.
TEST(CVFormatFixedForms, AgreeWithCLocalePrintf) {
    // 12.25 is exact in binary and lies halfway between two one-decimal texts, as 999.5 does
    // between two whole numbers, so these values also compare how ties are rounded.
    for (const double r : {1.05, 12.25, 0.35, 0.2, 89.95, 999.5}) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.1f tokens per second", r);
        // Below 1 the rate switches to seconds per token, which this expected text does not
        // describe.
        if (r >= 1) {
            EXPECT_EQ(CVFormat::tokenRate(r), expected) << r;
        }
        // Repeats the multiplication and division that byteRate's input goes through, so both
        // sides format the same double even when r * 1e6 is inexact. The buffer is reused, so each
        // check must directly follow its own snprintf.
        std::snprintf(expected, sizeof expected, "%.0f MB/s", r * 1e6 / 1000000);
        EXPECT_EQ(CVFormat::byteRate(r * 1e6), expected) << r;
        std::snprintf(expected, sizeof expected, "%.1f seconds", r);
        // From 90 on the duration is given in minutes.
        if (r < 90) {
            EXPECT_EQ(CVFormat::duration(r), expected) << r;
        }
    }
}

// Inputs in the order of the function's parameters, followed by the whole expected result.
struct ReadingCase {
    const char* name;
    std::int64_t prompt, read, layers, perToken;
    bool known;
    ReplyReadingProgress expected;
};

class ReplyReading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(ReplyReading, GivesUnitsAndText) {
    const auto& c = GetParam();
    // Compares both unit counts and the text at once through the defaulted equality.
    EXPECT_EQ(replyReadingProgress(c.prompt, c.read, c.layers, c.perToken, c.known), c.expected) << c.name;
}

constexpr std::int64_t readingMax = std::numeric_limits<std::int64_t>::max();

// Expected units are written as products to show their origin. 99 layers are capped at 61, which
// makes 12 tokens count as 13 * 61. Zero layers per token is read as 1, so the 30 layers add a
// single unit and give 13 of 40. In the last row both products overflow and settle on the maximum,
// while the text still shows the exact token counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyReading,
    ::testing::Values(
        ReadingCase{"EmptyPromptCountsAsOne", 0, 0, 5, 61, true, {5, 61, "Reading your message"}},
        ReadingCase{"OneTokenPromptBeforeReading", 1, 0, 0, 61, true, {0, 61, "Reading your message"}},
        ReadingCase{"LayersOfTheCurrentToken", 40, 12, 30, 61, true, {12 * 61 + 30, 40 * 61, "12 of 40 tokens"}},
        ReadingCase{"LayersStopAddingOnceRead", 40, 40, 30, 61, true, {40 * 61, 40 * 61, "40 of 40 tokens"}},
        ReadingCase{"MoreReadThanPrompt", 40, 90, 0, 61, true, {40 * 61, 40 * 61, "40 of 40 tokens"}},
        ReadingCase{"NegativeLayersAddNothing", 40, 12, -3, 61, true, {12 * 61, 40 * 61, "12 of 40 tokens"}},
        ReadingCase{"LayersCappedAtPerToken", 40, 12, 99, 61, true, {13 * 61, 40 * 61, "12 of 40 tokens"}},
        ReadingCase{"UnknownLayers", 40, 12, 30, 61, false, {12, 40, "12 of 40 tokens"}},
        ReadingCase{"ZeroLayersPerToken", 40, 12, 30, 0, true, {13, 40, "12 of 40 tokens"}},
        ReadingCase{"NegativeRead", 40, -5, 2, 61, true, {2, 40 * 61, "Reading your message"}},
        ReadingCase{"ProductsSaturate",
                    readingMax,
                    readingMax - 1,
                    5,
                    readingMax,
                    true,
                    {readingMax, readingMax, "9223372036854775806 of 9223372036854775807 tokens"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyContinuation, UnavailableDoesNothing) {
    UnavailableReplyContinuation continuation;
    // Calls go through the base class, as a user of the interface would make them, so the
    // overrides are reached by virtual dispatch.
    ReplyBackgroundContinuation& seam = continuation;
    seam.begin("chat");
    seam.update(1, 2, "1 of 2 tokens");
    seam.end();
    EXPECT_FALSE(seam.isAvailable());
}

}  // namespace
}  // namespace corvane
