/*
 * Checks isWellFormedUtf8 against a table of byte strings and the verdict expected for each, one
 * named test per row.
 */
#include "platform/text/Utf8Validity.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace corvane {
namespace {

struct ValidityCase {
    std::string name;
    std::string bytes;
    bool valid;
};
// Googletest finds this by argument type and shows the name instead of dumping the object's raw
// bytes.
void PrintTo(const ValidityCase& c, std::ostream* out) { *out << c.name; }

class Utf8ValidityTest : public testing::TestWithParam<ValidityCase> {};

TEST_P(Utf8ValidityTest, JudgesTheBytes) { EXPECT_EQ(isWellFormedUtf8(GetParam().bytes), GetParam().valid); }

// The NUL case passes its length, as the literal would otherwise end at the NUL. C0 AF would
// decode to 2F, the slash, in two bytes where one suffices, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ValidityTest,
    testing::Values(ValidityCase{"empty", "", true}, ValidityCase{"ascii", "plain text", true},
                    ValidityCase{"twoThreeAndFourBytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},
                    ValidityCase{"nulIsACharacter", std::string("a\0b", 3), true},
                    ValidityCase{"strayContinuation", "a\x80", false},
                    ValidityCase{"truncatedAtEnd", "\xE4\xB8", false}, ValidityCase{"overlongSlash", "\xC0\xAF", false},
                    ValidityCase{"encodedSurrogate", "\xED\xA0\x80", false},
                    ValidityCase{"aboveUnicode", "\xF4\x90\x80\x80", false}, ValidityCase{"byteFF", "\xFF", false}),
    [](const testing::TestParamInfo<ValidityCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
