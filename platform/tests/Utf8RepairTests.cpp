/*
 * Checks that repairedUtf8 keeps well-formed text unchanged and puts U+FFFD in place of each
 * broken stretch. Every row of the table runs through both the string_view and the byte-span
 * overload, which must agree. The row's name becomes the test's name, and the stream operator
 * shows its bytes on failure.
 */
#include "platform/text/Utf8Repair.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::string_literals;

// U+FFFD as its three UTF-8 bytes, written as escapes so that the source encoding plays no part.
const std::string fffd = "\xEF\xBF\xBD";

struct RepairCase {
    std::string name;
    std::string bytes;
    std::string expected;
};

// Googletest prints parameters with this. Hex keeps malformed bytes readable: E2 82 followed by
// "x" shows as [ E2 82 78 ].
std::ostream& operator<<(std::ostream& out, const RepairCase& c) {
    out << c.name << " [";
    // Unsigned matters here: a negative char would give a negative index into the digits.
    for (unsigned char byte : c.bytes) {
        constexpr char digits[] = "0123456789ABCDEF";
        out << ' ' << digits[byte >> 4] << digits[byte & 0xF];
    }
    return out << " ]";
}

class Utf8Repair : public testing::TestWithParam<RepairCase> {};

// A maximal subpart is the longest start of a sequence that could still have become valid. E2 82
// before "x" is one, so it gives one replacement; C0 can start nothing, so C0 AF gives two.
TEST_P(Utf8Repair, ReplacesEachMaximalSubpartOnce) {
    const RepairCase& c = GetParam();
    EXPECT_EQ(repairedUtf8(std::string_view(c.bytes)), c.expected);
    const std::vector<std::uint8_t> asBytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(repairedUtf8(std::span<const std::uint8_t>(asBytes)), c.expected);
}

// Literals such as "a\x80\xBF" "b" are split because a hex escape would swallow the following b as
// another digit. The s suffix keeps the NUL inside the string. In the last case F1 80 80, E1 80
// and C2 are each cut short, which makes three replacements before "b".
INSTANTIATE_TEST_SUITE_P(Text, Utf8Repair,
                         testing::Values(RepairCase{"Empty", "", ""},
                                         RepairCase{"AsciiKept", "CVRG\x00\x01"s, "CVRG\x00\x01"s},
                                         RepairCase{"EveryLengthKept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                                         RepairCase{"ReplacementCharacterKept", fffd, fffd},
                                         RepairCase{"StrayContinuationByteEach",
                                                    "a\x80\xBF"
                                                    "b",
                                                    "a" + fffd + fffd + "b"},
                                         RepairCase{"TruncatedThreeByteSequenceOnce",
                                                    "\xE2\x82"
                                                    "x",
                                                    fffd + "x"},
                                         RepairCase{"TruncatedFourByteSequenceAtEndOnce", "\xF0\x9F\x98", fffd},
                                         RepairCase{"OverlongTwoByteLeadEach", "\xC0\xAF", fffd + fffd},
                                         RepairCase{"OverlongThreeByteEach", "\xE0\x80\x80", fffd + fffd + fffd},
                                         RepairCase{"SurrogateEach", "\xED\xA0\x80", fffd + fffd + fffd},
                                         RepairCase{"BeyondU10FFFFEach", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
                                         RepairCase{"BytesNeverInUtf8Each", "\xF5\xFE\xFF", fffd + fffd + fffd},
                                         // The Unicode standard's own example of the recommended practice.
                                         RepairCase{"StandardExample",
                                                    "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                                                    "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"}),
                         [](const testing::TestParamInfo<RepairCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
