/*
 * Checks the core number texts: decimal byte sizes, grouped whole numbers, clock durations, token
 * rates and percentages. Each topic has a table of named rows that one loop compares, and the
 * row's name is added to a failure message so that the row can be found. One test changes the
 * process-wide C++ and C locales, repeats a few texts under each and puts the former locale back,
 * because later tests in the same process share that state.
 */
#include "display-text/CVFormat.hpp"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr double cvFormatTestNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double cvFormatTestInfinity = std::numeric_limits<double>::infinity();

struct CVFormatBytesCase {
    const char* name;
    std::uint64_t count;
    // Empty lets bytes choose the decimals by size; a number fixes them.
    std::optional<int> decimals;
    const char* text;
};

TEST(CVFormat, BytesInDecimalUnits) {
    // Many rows sit where rounding changes the form. 99960000 is 99.96 MB, which one decimal would
    // show as 100.0, so the decimal is dropped and "100 MB" remains; with 2 given decimals it
    // stays "99.96 MB". 999500000 would round to 1000 MB and becomes "1.00 GB", while 999400000
    // stays "999 MB". PB has no successor, so its number may pass 1000.
    const CVFormatBytesCase cases[] = {
        {"zero", 0, std::nullopt, "0 MB"},
        {"just below a megabyte", 999999, std::nullopt, "<1 MB"},
        {"one byte", 1, std::nullopt, "<1 MB"},
        {"one megabyte", 1000000, std::nullopt, "1.00 MB"},
        {"two decimals below ten", 1234567, std::nullopt, "1.23 MB"},
        {"one decimal below a hundred", 12345678, std::nullopt, "12.3 MB"},
        {"none from a hundred", 123456789, std::nullopt, "123 MB"},
        {"rounding to a hundred drops a decimal", 99960000, std::nullopt, "100 MB"},
        {"rounding to ten drops a decimal", 9996000, std::nullopt, "10.0 MB"},
        {"rounding to a thousand moves to the next unit", 999999999, std::nullopt, "1.00 GB"},
        {"999.5 MB rounds to the next unit", 999500000, std::nullopt, "1.00 GB"},
        {"999.4 MB stays", 999400000, std::nullopt, "999 MB"},
        {"gigabytes", 2623132416, std::nullopt, "2.62 GB"},
        {"terabytes", 1500000000000, std::nullopt, "1.50 TB"},
        {"petabytes", 1000000000000000, std::nullopt, "1.00 PB"},
        {"no unit above petabytes", 2000000000000000000, std::nullopt, "2000 PB"},
        {"largest count", std::numeric_limits<std::uint64_t>::max(), std::nullopt, "18447 PB"},
        {"two given decimals", 98765432, 2, "98.77 MB"},
        {"given decimals keep their count at a hundred", 99960000, 2, "99.96 MB"},
        {"given decimals rounding to a thousand", 999996000, 2, "1.00 GB"},
        {"no given decimals", 1500000000, 0, "2 GB"},
        {"given decimals above the automatic ones", 123456789000, 3, "123.457 GB"},
    };
    for (const auto& row : cases) EXPECT_EQ(CVFormat::bytes(row.count, row.decimals), row.text) << row.name;
}

TEST(CVFormat, DisplayRoundTripReadsBackTheShownValue) {
    // 999.996 reads back as 1000 at two decimals, the sign that a size belongs in the next unit.
    EXPECT_DOUBLE_EQ(CVFormat::displayRoundTrip(999.996, 2), 1000.0);
    EXPECT_DOUBLE_EQ(CVFormat::displayRoundTrip(12.34, 1), 12.3);
    // NaN never equals itself, so it needs its own check and not a comparison.
    EXPECT_TRUE(std::isnan(CVFormat::displayRoundTrip(cvFormatTestNaN, 1)));
}

struct CVFormatIntegerCase {
    const char* name;
    std::int64_t value;
    const char* text;
};

TEST(CVFormat, IntegerGroupsThreesWithCommas) {
    const CVFormatIntegerCase cases[] = {
        {"zero", 0, "0"},
        {"three digits", 999, "999"},
        {"four digits", 1000, "1,000"},
        {"eight digits", 12345678, "12,345,678"},
        {"negative", -1234567, "-1,234,567"},
        {"negative below a thousand", -12, "-12"},
        {"most negative", std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
        {"largest signed", std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const auto& row : cases) EXPECT_EQ(CVFormat::integer(row.value), row.text) << row.name;
    // The table's type is signed; this value fits only the unsigned branch of integer.
    EXPECT_EQ(CVFormat::integer(std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615");
    EXPECT_EQ(CVFormat::integer(8000000000ULL), "8,000,000,000");
    EXPECT_EQ(CVFormat::integerFormatter(2623132416ULL), "2,623,132,416");
    EXPECT_EQ(CVFormat::countFormatter(32768), "32,768");
}

// Decimal comma and "." groups of two, as a process locale might state them.
struct CVFormatTestCommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The grouping string holds sizes as byte values, not digits: "\2" is the number 2. Text that
    // followed this locale would show 1234567 as 1.23.45.67.
    std::string do_grouping() const override { return "\2"; }
};

// Covers both a thousands separator and a decimal point, the two things a locale would change. The
// argument only labels failures.
void cvFormatExpectLocaleFreeTexts(const char* locale) {
    EXPECT_EQ(CVFormat::integer(1234567), "1,234,567") << locale;
    EXPECT_EQ(CVFormat::percent(0.1234, 1), "12.3%") << locale;
    EXPECT_EQ(CVFormat::bytes(1234567), "1.23 MB") << locale;
    EXPECT_EQ(CVFormat::rate(0.3), "0.3 tok/s (3.3 s/tok)") << locale;
}

TEST(CVFormat, TextsIgnoreTheProcessLocale) {
    // The new locale takes ownership of the facet, so the bare new needs no delete. This locale
    // has no name, so the C library's locale is tested separately below.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CVFormatTestCommaPunct));
    cvFormatExpectLocaleFreeTexts("C++ global locale with a decimal comma");
    std::locale::global(previous);

    const char* current = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string that current points to.
    const std::string saved = current ? current : "C";
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"}) {
        // A null result means the locale is not installed and nothing was changed. The name is
        // then skipped, so the test can pass on a machine that has neither.
        if (!std::setlocale(LC_ALL, name)) continue;
        cvFormatExpectLocaleFreeTexts(name);
    }
    std::setlocale(LC_ALL, saved.c_str());
}

struct CVFormatClockCase {
    const char* name;
    double seconds;
    const char* text;
};

TEST(CVFormat, ClockDuration) {
    // Rounding comes before the choice of form: 3599.5 becomes 3600 s and shows as "1:00:00", not
    // "60:00". 90061 s is 25 hours and 61 s, hence "25:01:01". -1e-9 would round to zero but is
    // refused for its sign, and 2^63 is the first double too large for a signed 64-bit count.
    const CVFormatClockCase cases[] = {
        {"zero", 0, "0:00"},
        {"negative zero", -0.0, "0:00"},
        {"half rounds away from zero", 0.5, "0:01"},
        {"below half", 59.49, "0:59"},
        {"rounds up to a minute", 59.5, "1:00"},
        {"minutes and seconds", 125, "2:05"},
        {"just below an hour", 3599.4, "59:59"},
        {"rounding to an hour", 3599.5, "1:00:00"},
        {"hours", 3725, "1:02:05"},
        {"hours are not wrapped at a day", 90061, "25:01:01"},
        {"negative", -1, "—"},
        {"tiny negative", -1e-9, "—"},
        {"NaN", cvFormatTestNaN, "—"},
        {"infinity", cvFormatTestInfinity, "—"},
        {"negative infinity", -cvFormatTestInfinity, "—"},
        {"beyond signed 64 bits", 1e300, "—"},
        {"2^63 seconds", 9223372036854775808.0, "—"},
    };
    for (const auto& row : cases) EXPECT_EQ(CVFormat::clockDuration(row.seconds), row.text) << row.name;
}

struct CVFormatRateCase {
    const char* name;
    std::optional<double> rate;
    const char* text;
};

TEST(CVFormat, TokenRate) {
    // 0.2 is the last rate shown with its inverse; 0.1 already becomes a wait of 10 s, "0:10 /
    // token". For 1e-300 the wait is 1e300 s, which the clock refuses, so the whole text is a dash
    // without the " / token" ending.
    const CVFormatRateCase cases[] = {
        {"absent", std::nullopt, "—"},
        {"zero", 0.0, "—"},
        {"negative zero", -0.0, "—"},
        {"negative", -2.0, "—"},
        {"NaN", cvFormatTestNaN, "—"},
        {"infinity", cvFormatTestInfinity, "—"},
        {"beyond signed 64 bits", 1e300, "—"},
        {"one", 1.0, "1.0 tok/s"},
        {"fast", 12.345, "12.3 tok/s"},
        {"with its inverse", 0.3, "0.3 tok/s (3.3 s/tok)"},
        {"at the inverse boundary", 0.2, "0.2 tok/s (5.0 s/tok)"},
        {"as a wait per token", 0.1, "0:10 / token"},
        {"an hour per token", 1.0 / 3725, "1:02:05 / token"},
        {"a wait beyond signed 64 bits", 1e-300, "—"},
    };
    for (const auto& row : cases) EXPECT_EQ(CVFormat::rate(row.rate), row.text) << row.name;
}

struct CVFormatPercentCase {
    const char* name;
    double fraction;
    int decimals;
    const char* text;
};

TEST(CVFormat, Percent) {
    // The limit applies to the percentage in either direction, so both 1e300 and -1e300 give a
    // dash. A negative number of decimals counts as 0, which turns 0.5 into "50%".
    const CVFormatPercentCase cases[] = {
        {"one decimal", 0.1234, 1, "12.3%"}, {"seven eighths", 0.875, 1, "87.5%"},
        {"whole", 1.0, 0, "100%"},           {"above one", 1.5, 1, "150.0%"},
        {"zero", 0.0, 2, "0.00%"},           {"negative zero shows as zero", -0.0, 1, "0.0%"},
        {"negative", -0.25, 0, "-25%"},      {"negative decimals read as none", 0.5, -3, "50%"},
        {"NaN", cvFormatTestNaN, 1, "—"},    {"infinity", cvFormatTestInfinity, 1, "—"},
        {"out of range", 1e300, 1, "—"},     {"negative out of range", -1e300, 1, "—"},
    };
    for (const auto& row : cases) EXPECT_EQ(CVFormat::percent(row.fraction, row.decimals), row.text) << row.name;
}

}  // namespace
}  // namespace corvane
