/*
 * Checks number formatting in two ways: the shortest text against fixed tables, and the fixed and
 * scientific forms against what snprintf gives for the same value and digits.
 */
#include "platform/text/NumberText.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(NumberText, ShortestDoubles) {
    // Whole numbers keep a ".0" and negative zero its sign. Small values turn to exponents below
    // 0.0001 and large ones above 2^54, with at least two exponent digits.
    const std::pair<double, std::string> rows[] = {
        {90000.0, "90000.0"},
        {1e20, "1e+20"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.5, "1.5"},
        {-1.5, "-1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e16, "10000000000000000.0"},
        {18014398509481984.0, "18014398509481984.0"},  // 2^54: the last decimal one
        {36028797018963968.0, "3.602879701896397e+16"},
        {1.5e300, "1.5e+300"},
        {2.5e-7, "2.5e-07"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    // Texts are compared, not values, since nan equals nothing and -0.0 equals 0.0.
    for (const auto& [value, text] : rows) EXPECT_EQ(shortestText(value), text) << text;
}

TEST(NumberText, ShortestFloats) {
    // The digits must be the shortest for a float. Widened to double first, 0.1f would need
    // 0.10000000149011612.
    EXPECT_EQ(shortestText(0.1f), "0.1");
    EXPECT_EQ(shortestText(1e-05f), "1e-05");
    EXPECT_EQ(shortestText(16777216.0f), "16777216.0");
    EXPECT_EQ(shortestText(1e10f), "1e+10");
}

TEST(NumberText, FixedAndScientificMatchPrintf) {
    // Some values sit on rounding edges: 1.005 is stored slightly below itself, and 1023.999 to
    // two digits carries over to 1024.00.
    const double values[] = {0.0, 1.005, 2.5, -3.14159, 1023.999, 1e21, 123456.789};
    for (double value : values) {
        for (int digits : {0, 1, 2, 6}) {
            char expected[512];
            std::snprintf(expected, sizeof expected, "%.*f", digits, value);
            EXPECT_EQ(fixedText(value, digits), expected);
            std::snprintf(expected, sizeof expected, "%.*e", digits, value);
            EXPECT_EQ(scientificText(value, digits), expected);
        }
    }
    EXPECT_EQ(fixedText(std::nan(""), 2), "nan");
    EXPECT_EQ(fixedText(-std::numeric_limits<double>::infinity(), 2), "-inf");
}

}  // namespace
}  // namespace corvane
