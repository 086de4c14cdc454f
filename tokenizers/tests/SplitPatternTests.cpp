/*
 * Cuts short texts with compiled split patterns and compares the pieces with lists written by
 * hand. A shared helper collects the unit ranges of the matches and of the stretches between them,
 * then maps them back to substrings of the UTF-8 input. Two further tests run the matcher on part
 * of a text and read the error of a pattern that does not compile.
 */
#include "tokenizers/split/SplitPattern.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace corvane {
namespace {

std::vector<std::string> isolatedPieces(const std::string& pattern, const std::string& text) {
    const SplitPattern compiled = SplitPattern::compile(pattern);
    const SplitText prepared(text);
    PatternMatcher matcher(compiled, prepared);
    std::vector<UnitRange> pieces;
    std::vector<UnitRange> scratch;
    appendIsolatedPieces(matcher, UnitRange{0, prepared.unitCount()}, pieces, scratch);
    std::vector<std::string> out;
    // Ranges count units of the prepared text but substr counts bytes, so both ends of a piece are
    // converted before cutting.
    ByteOffsetCursor cursor(prepared);
    for (const UnitRange& piece : pieces) {
        const auto begin = cursor.byteOffset(piece.begin);
        const auto end = cursor.byteOffset(piece.end);
        out.push_back(text.substr(begin, end - begin));
    }
    return out;
}

struct IsolatedSplitCase {
    // Becomes the test's name suffix, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    std::string name;
    std::string pattern;
    std::string text;
    std::vector<std::string> pieces;
};
void PrintTo(const IsolatedSplitCase& c, std::ostream* out) { *out << c.name; }

class IsolatedSplitTest : public testing::TestWithParam<IsolatedSplitCase> {};

TEST_P(IsolatedSplitTest, PiecesCoverTheTextExactly) {
    const IsolatedSplitCase& c = GetParam();
    const auto pieces = isolatedPieces(c.pattern, c.text);
    EXPECT_EQ(pieces, c.pieces);
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    // Guards the table too: a row whose expected pieces drop or repeat a byte fails here.
    EXPECT_EQ(joined, c.text);
}

// In "a   b" the greedy \s+ takes three spaces, sees "b" and backs off to two; the second
// alternative then takes the last one. String literals are broken after some \x escapes because a
// hex escape would swallow a following digit or letter such as "7" or "c".
INSTANTIATE_TEST_SUITE_P(
    Cases, IsolatedSplitTest,
    testing::Values(IsolatedSplitCase{"emptyTextGivesNothing", R"(\p{L}+)", "", {}},
                    IsolatedSplitCase{"noMatchGivesTheText", R"(\p{N}+)", "abc", {"abc"}},
                    IsolatedSplitCase{"matchesAndStretchesAlternate", R"(\p{N}+)", "ab12cd3", {"ab", "12", "cd", "3"}},
                    IsolatedSplitCase{"emptyMatchesOnlyEndStretches", R"(\p{N}*)", "ab1", {"a", "b", "1"}},
                    IsolatedSplitCase{"astralCharactersStayWhole",
                                      R"(\p{N}+)",
                                      "\xF0\x9F\x98\x80"
                                      "7\xF0\x9F\x98\x81",
                                      {"\xF0\x9F\x98\x80", "7", "\xF0\x9F\x98\x81"}},
                    IsolatedSplitCase{
                        "lookAheadStopsAtWhiteSpaceBeforeAWord", R"(\s+(?!\S)|\s+)", "a   b", {"a", "  ", " ", "b"}},
                    IsolatedSplitCase{"classIntersectionAndHan",
                                      R"([\p{L}&&[^\p{Han}]]+)",
                                      "ab\xE4\xB8\xAD"
                                      "cd",
                                      {"ab", "\xE4\xB8\xAD", "cd"}}),
    [](const testing::TestParamInfo<IsolatedSplitCase>& info) { return info.param.name; });

TEST(SplitPatternTest, RegionMatchesAsIfItWereTheWholeText) {
    // An anchor matches at the region's start, and a look-ahead cannot see past its end.
    const SplitPattern compiled = SplitPattern::compile(R"(^a|b(?!c))");
    const std::string text = "xabcab";
    const SplitText prepared(text);
    PatternMatcher matcher(compiled, prepared);
    std::vector<UnitRange> matches;
    // Units 1 to 3 are "ab": "a" matches ^a although "x" precedes it, and "b" passes (?!c)
    // although "c" follows.
    matcher.appendMatches(UnitRange{1, 3}, matches);
    EXPECT_EQ(matches, (std::vector<UnitRange>{{1, 2}, {2, 3}}));
}

TEST(SplitPatternTest, RefusalNamesTheErrorAndOffset) {
    try {
        SplitPattern::compile("ab(c");
        FAIL() << "compiled";
    } catch (const SplitPatternError& e) {
        // "ab(c" has four characters, so offset 4 is its end, where the parenthesis is still open.
        EXPECT_EQ(std::string(e.what()), "U_REGEX_MISMATCHED_PAREN at offset 4");
    }
}

}  // namespace
}  // namespace corvane
