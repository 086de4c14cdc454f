/*
 * Checks that cutting a text window by window gives the same pieces as cutting it whole, whatever
 * the window size. A helper runs the windowed split into a sink that records pieces in order of
 * arrival, and the result is compared with isolatedPiecesInSequence on the same patterns and text.
 * The rest covers the rewrite of white-space escapes into sets: the exact pattern text it gives,
 * that matches stay the same, and that very long runs of spaces still split.
 */
#include "tokenizers/split/WindowedSplit.hpp"

#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/split/WhiteSpaceSets.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

#include <unicode/utf8.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace corvane {

// Prints the half-open form, such as [0,2). It stands outside the unnamed namespace so that
// GoogleTest finds it for ranges inside vectors too.
void PrintTo(const UnitRange& range, std::ostream* out) { *out << "[" << range.begin << "," << range.end << ")"; }

namespace {

using namespace tokenizertesting;

struct WindowedPiece {
    UnitRange range;
    bool matched = false;
    // Compares the range and the flag, so a right range with the wrong kind still fails.
    friend bool operator==(const WindowedPiece&, const WindowedPiece&) = default;
};
void PrintTo(const WindowedPiece& p, std::ostream* out) {
    *out << "[" << p.range.begin << "," << p.range.end << (p.matched ? ") match" : ") stretch");
}

class CollectingSink final : public SplitPieceSink {
public:
    // Keeps arrival order, so comparing the vector also checks that pieces come in text order.
    void take(UnitRange piece, bool matched) override { pieces.push_back(WindowedPiece{piece, matched}); }
    std::vector<WindowedPiece> pieces;
};

// Compiles with white space as sets unless told otherwise; passing asWritten gives the unrewritten
// patterns to compare with.
std::vector<SplitPattern> compiledPatterns(const std::vector<std::string>& patterns,
                                           SplitPattern::Form form = SplitPattern::Form::whiteSpaceAsSets) {
    std::vector<SplitPattern> compiled;
    for (const auto& pattern : patterns) compiled.push_back(SplitPattern::compile(pattern, form));
    return compiled;
}

// Runs one windowed split and returns the ranges only, dropping the match flags because the
// whole-text function it is compared with returns plain ranges. keepMatchesAtWindowEnd turns off
// the check on matches that reach the window end; only the test that shows the need for it passes
// true.
std::vector<UnitRange> windowedRanges(const std::vector<SplitPattern>& patterns, const SplitText& text,
                                      std::int64_t window, bool keepMatchesAtWindowEnd = false) {
    CollectingSink sink;
    WindowedSplit split(patterns, text, window, keepMatchesAtWindowEnd);
    split.run(sink);
    std::vector<UnitRange> ranges;
    for (const WindowedPiece& piece : sink.pieces) ranges.push_back(piece.range);
    return ranges;
}

void appendBoundaryScalar(std::string& out, char32_t scalar) {
    // Four bytes are enough for any code point in UTF-8. The macro checks neither the room nor the
    // value and moves length forward itself, so callers must pass valid scalars.
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
    out.append(buffer, static_cast<std::size_t>(length));
}

// Short texts dense in the places where pieces meet: runs of every kind of white space, line
// breaks, letters of both cases, marks, digits, CJK, emoji, apostrophes and punctuation.
std::string seededBoundaryText(std::uint64_t seed, std::size_t scalars) {
    // The plain space is listed three times among 32 entries, so it is drawn about three times in
    // 32. 0x1F600 needs four bytes in UTF-8, and 0x17F is the long s, which equals "s" when case
    // is ignored.
    static constexpr char32_t alphabet[] = {
        U' ', U' ',   U' ',   U'\n',   U'\r', U'\t', 0x3000, 0xA0, U'a', U'b',   U's', U't', U'A', U'Z', 0x301, U'7',
        U'4', 0x4E2D, 0x3042, 0x1F600, U'\'', U'.',  U'!',   U'-', U'(', 0x2028, U'd', U'l', U'e', U'v', 0x17F, U'9'};
    SeededRandom random(seed);
    std::string text;
    for (std::size_t i = 0; i < scalars; ++i) {
        const char32_t c = alphabet[random.below(std::size(alphabet))];
        // Runs: now and then the same scalar several times over.
        const std::uint64_t repeat = random.below(6) == 0 ? 1 + random.below(12) : 1;
        for (std::uint64_t r = 0; r < repeat; ++r) appendBoundaryScalar(text, c);
    }
    return text;
}

struct PatternSetCase {
    std::string name;
    std::vector<std::string> patterns;
};
void PrintTo(const PatternSetCase& c, std::ostream* out) { *out << c.name; }

// Besides the tokenizers' own shapes, one set uses ^, \b and look-behind, whose result depends on
// what stands before the search position: a window start taken for the start of the text would
// change its pieces. The last set can match nothing, which a search must step past without looping
// or losing text.
std::vector<PatternSetCase> patternSets() {
    return {
        {"deepSeekShaped", deepSeekShapedSplitPatterns()},
        {"generatorDefaults", defaultSplitPatterns()},
        {"k3", {TikTokenVocabulary::splitPattern()}},
        // Constructs that look before the search start or match nothing.
        {"anchorsAndLookBehind", {R"(^\s+|(?<=\p{L})\s|\b\p{N}+|\s+(?!\S)|\s+)"}},
        {"emptyMatches", {R"(\p{N}*)", R"(\s*)"}},
    };
}

class WindowedSplitTest : public testing::TestWithParam<PatternSetCase> {};

TEST_P(WindowedSplitTest, SmallWindowsGiveTheWholeTextPieces) {
    const std::vector<SplitPattern> patterns = compiledPatterns(GetParam().patterns);
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        // Texts grow with the seed, from 65 draws at seed 1 to 260 at seed 40.
        const std::string text = seededBoundaryText(seed, 60 + seed * 5);
        const SplitText prepared(text);
        const std::vector<UnitRange> whole = isolatedPiecesInSequence(patterns, prepared);
        // Windows this small end inside runs of white space, words and numbers, where a cut in the
        // wrong place would show.
        for (const std::int64_t window : {1, 2, 3, 5, 8, 13, 64}) {
            EXPECT_EQ(windowedRanges(patterns, prepared, window), whole) << "seed " << seed << ", window " << window;
        }
    }
}

TEST_P(WindowedSplitTest, DefaultWindowGivesTheWholeTextPiecesOfMixedText) {
    const std::vector<SplitPattern> patterns = compiledPatterns(GetParam().patterns);
    const std::string text = seededMixedText(11, 200'000);
    const SplitText prepared(text);
    EXPECT_EQ(windowedRanges(patterns, prepared, WindowedSplit::defaultWindow),
              isolatedPiecesInSequence(patterns, prepared));
}

// The rewrite may change how ICU runs a pattern but not what it matches, so both forms are applied
// to the whole text, without windows, and must agree.
TEST_P(WindowedSplitTest, WhiteSpaceSetsMatchAsTheWrittenEscapes) {
    const std::vector<SplitPattern> sets = compiledPatterns(GetParam().patterns);
    const std::vector<SplitPattern> written = compiledPatterns(GetParam().patterns, SplitPattern::Form::asWritten);
    for (std::uint64_t seed = 100; seed < 140; ++seed) {
        const std::string text = seededBoundaryText(seed, 400);
        const SplitText prepared(text);
        EXPECT_EQ(isolatedPiecesInSequence(sets, prepared), isolatedPiecesInSequence(written, prepared))
            << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, WindowedSplitTest, testing::ValuesIn(patternSets()),
                         [](const testing::TestParamInfo<PatternSetCase>& info) { return info.param.name; });

TEST(WindowedSplitPieces, MatchesReachingTheWindowEndWouldGiveOtherPieces) {
    // Without the check, a window that ends inside white space keeps a match that the text after
    // it would have changed: here the run before a word gives its last space to the word.
    const std::vector<SplitPattern> patterns = compiledPatterns({TikTokenVocabulary::splitPattern()});
    const std::string text = "ab     cd\n\n  ef";
    const SplitText prepared(text);
    const std::vector<UnitRange> whole = isolatedPiecesInSequence(patterns, prepared);
    EXPECT_EQ(windowedRanges(patterns, prepared, 4), whole);
    // Proves that the text above needs the check: if this also gave the right pieces, the line
    // before would pass for any implementation. The five spaces should split into four and then "
    // cd", but a window of 4 units from the start ends after two of them.
    EXPECT_NE(windowedRanges(patterns, prepared, 4, true), whole);
}

TEST(WindowedSplitPieces, StretchesAndMatchesAreTold) {
    const std::vector<SplitPattern> patterns = compiledPatterns({R"(\p{N}+)"});
    const std::string text = "ab12cd3";
    const SplitText prepared(text);
    CollectingSink sink;
    // A window of 1 is shorter than "ab" and "12", yet both must arrive whole, and stretches must
    // be told from matches.
    WindowedSplit split(patterns, prepared, 1);
    split.run(sink);
    EXPECT_EQ(sink.pieces,
              (std::vector<WindowedPiece>{{{0, 2}, false}, {{2, 4}, true}, {{4, 6}, false}, {{6, 7}, true}}));
}

TEST(WindowedSplitPieces, EmptyTextGivesNothing) {
    const std::vector<SplitPattern> patterns = compiledPatterns({R"(\s+)"});
    const SplitText prepared("");
    EXPECT_TRUE(windowedRanges(patterns, prepared, 4).empty());
}

// ---- the white-space rewrite ----

struct WhiteSpaceSetsCase {
    std::string name;
    std::string pattern;
    // Empty when the pattern is left as it is, either because it has no escape to rewrite or
    // because its syntax is one the rewrite stays out of.
    std::optional<std::string> rewritten;
};
void PrintTo(const WhiteSpaceSetsCase& c, std::ostream* out) { *out << c.name; }

class WhiteSpaceSetsTest : public testing::TestWithParam<WhiteSpaceSetsCase> {};

TEST_P(WhiteSpaceSetsTest, RewritesOnlyEscapesOutsideBrackets) {
    EXPECT_EQ(withWhiteSpaceEscapesAsSets(GetParam().pattern), GetParam().rewritten);
}

// In \\s+ the backslash is itself escaped, so the "s" is a plain letter. Inside brackets or
// \Q...\E the escape stays, while one after them is still rewritten. Free spacing and comments may
// hold an unpaired "[", which would make later text look bracketed, so such patterns are left
// alone entirely; (?x) inside brackets is only characters and does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhiteSpaceSetsTest,
    testing::Values(
        WhiteSpaceSetsCase{"repeatedEscapes", R"(\s*[\r\n]+|\s+(?!\S)|\s+)", R"([\s]*[\r\n]+|[\s]+(?!\S)|[\s]+)"},
        WhiteSpaceSetsCase{"repeatedNonSpace", R"(\S+\s?|\S{2})", R"([\S]+[\s]?|[\S]{2})"},
        WhiteSpaceSetsCase{"insideBracketsKept", R"( ?[^\s\p{L}\p{N}]+|\s+)", R"( ?[^\s\p{L}\p{N}]+|[\s]+)"},
        WhiteSpaceSetsCase{"nestedBracketsKept", R"([\p{L}&&[^\s]]+\s)", R"([\p{L}&&[^\s]]+[\s])"},
        WhiteSpaceSetsCase{"escapedBackslashIsNoEscape", R"(\\s+)", std::nullopt},
        WhiteSpaceSetsCase{"quotedTextKept", R"(\Q\s\E\s)", R"(\Q\s\E[\s])"},
        WhiteSpaceSetsCase{"noWhiteSpaceEscape", R"(\p{N}{1,3})", std::nullopt},
        WhiteSpaceSetsCase{"freeSpacingLeftAlone", R"((?x) \s+ # [ comment)", std::nullopt},
        WhiteSpaceSetsCase{"commentLeftAlone", R"((?#[)\s+)", std::nullopt},
        WhiteSpaceSetsCase{"freeSpacingAfterEscapedBackslash", R"(\\(?x) \s)", std::nullopt},
        WhiteSpaceSetsCase{"parenthesisInBracketsIsNoGroup", R"([(?x)]\s)", R"([(?x)][\s])"},
        WhiteSpaceSetsCase{"literalClosingBracketLeftAlone", R"([]a]\s+)", std::nullopt}),
    [](const testing::TestParamInfo<WhiteSpaceSetsCase>& info) { return info.param.name; });

TEST(WhiteSpaceSetsMatching, LongWhiteSpaceRunsSplitWithoutRunningOutOfStack) {
    // As written, ICU keeps a backtracking entry per character of \s+ and the default stack runs
    // out near 200,000 spaces; as sets, and with the stack grown for the window, the run is one
    // piece.
    const std::vector<SplitPattern> patterns = compiledPatterns({TikTokenVocabulary::splitPattern()});
    const std::string text = "a" + std::string(1'000'000, ' ') + "b";
    const SplitText prepared(text);
    // The text has 1,000,002 units: "a" at 0, the spaces from 1 and "b" at 1,000,001. The last
    // space goes to "b", so the run ends at 1,000,000 and the final piece is two units long.
    EXPECT_EQ(windowedRanges(patterns, prepared, WindowedSplit::defaultWindow),
              (std::vector<UnitRange>{{0, 1}, {1, 1'000'000}, {1'000'000, 1'000'002}}));
    const std::vector<SplitPattern> written =
        compiledPatterns({TikTokenVocabulary::splitPattern()}, SplitPattern::Form::asWritten);
    // The unrewritten pattern must give the same pieces through the windowed split, so the result
    // does not hang on the rewrite.
    EXPECT_EQ(windowedRanges(written, prepared, WindowedSplit::defaultWindow),
              (std::vector<UnitRange>{{0, 1}, {1, 1'000'000}, {1'000'000, 1'000'002}}));
}

}  // namespace
}  // namespace corvane
