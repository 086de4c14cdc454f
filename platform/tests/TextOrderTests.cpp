#include "platform/text/TextOrder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(TextOrder, IsUtf8ByteOrder) {
    EXPECT_TRUE(textOrderCompare("B", "a") < 0);  // upper case first
    EXPECT_TRUE(textOrderCompare("a", "ab") < 0);
    EXPECT_TRUE(textOrderCompare("z", "\xC3\xA9") < 0);  // "é" after ASCII
    // U+FF5E (3 bytes) sorts before U+1F600 (4 bytes), as scalar values do.
    EXPECT_TRUE(textOrderCompare("\xEF\xBD\x9E", "\xF0\x9F\x98\x80") < 0);
    EXPECT_TRUE(textOrderCompare("same", "same") == 0);
}

TEST(TextOrder, ComposedOrderComparesNfcForms) {
    const std::string decomposed = "e\xCC\x81";  // e + combining acute
    const std::string composed = "\xC3\xA9";     // é
    EXPECT_TRUE(textOrderCompare(decomposed, composed) != 0);
    EXPECT_TRUE(composedTextOrderCompare(decomposed, composed) == 0);
    EXPECT_EQ(composedText(decomposed), composed);
    EXPECT_EQ(composedText("bad\xFF"), "bad\xFF") << "invalid UTF-8 is left as it is";
}

TEST(NaturalOrder, Table) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // sign of naturalCompare(a, b)
    };
    const Case cases[] = {
        {"model-9", "model-10", -1},
        {"file2.txt", "file10.txt", -1},
        {"a", "B", -1},  // case folded
        {"B", "a", 1},
        {"A", "a", -1},  // equal when folded: byte order decides
        {"a", "A", 1},
        {"x01", "x1", -1},  // equal numerically: byte order decides
        {"x007", "x8", -1},
        {"shard-00002-of-00010", "shard-00010-of-00010", -1},
        {"v1.2.10", "v1.2.9", 1},
        {"10", "9", 1},
        {"abc", "abc1", -1},  // prefix first
        {"abc", "abc", 0},
        {"", "a", -1},
        {"99999999999999999999999", "100000000000000000000000", -1},  // beyond 64 bits
        {"STRASSE",
         "stra\xC3\x9F"
         "e",
         -1},  // "ß" folds to "ss": equal, then bytes
        {"strasse1",
         "stra\xC3\x9F"
         "e2",
         -1},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", -1},  // "Été" vs "été"
        {"a-1", "a1", -1},                               // '-' sorts before digits
        {"a_1", "a1", 1},                                // '_' sorts after digits
        {"a-1", "a", 1},
        {"ab2", "a10", 1},  // 'b' after '1'
        {"a10", "a2b", 1},
    };
    for (const Case& c : cases) {
        const auto order = naturalCompare(c.a, c.b);
        const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
        const auto reverse = naturalCompare(c.b, c.a);
        EXPECT_EQ(reverse < 0 ? -1 : (reverse > 0 ? 1 : 0), -c.expected) << "antisymmetry";
    }
}

TEST(NaturalOrder, SortsNamesAsPeopleExpect) {
    std::vector<std::string> names = {"Layer10", "layer2", "layer1", "Layer1", "layer03", "alpha"};
    std::sort(names.begin(), names.end(), NaturalOrderLess{});
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Layer1", "layer1", "layer2", "layer03", "Layer10"}));
}

}  // namespace
}  // namespace corvane
