/*
 * Checks the hand-written Qwen4 splitter in stages that build on each other. Classes of single
 * scalars and short texts are compared with results written by hand, then the splitter is compared
 * with the same pattern run by a regular-expression engine on seeded text. After that the splitter
 * serves as the reference for Qwen4PieceReader, which reads a text through a small growing window.
 * All random texts come from fixed seeds, so a failure can be repeated.
 */
#include "tokenizers/qwen4/Qwen4Split.hpp"

#include "tokenizers/qwen4/Qwen4PieceReader.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tokenizers/split/SplitPattern.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include <ostream>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace tokenizertesting;

// Splits the whole text as one run. splitPieces works in scalar indices, and byteOffsets turns
// them into positions in the UTF-8 text; a last piece ends at scalars.size(), so that index needs
// an offset too. For "\xC2\x85word" the piece {0, 5} covers bytes 0 to 6, since the first scalar
// takes two bytes.
std::vector<std::string> handPieces(const std::string& text) {
    const Qwen4TextAnalysis analysis = Qwen4Tokenizer::analyse(text);
    std::vector<std::string> pieces;
    for (const auto& [start, end] :
         Qwen4Tokenizer::splitPieces(analysis.classes, analysis.scalars, 0, analysis.scalars.size())) {
        const std::size_t begin = analysis.byteOffsets[start];
        pieces.push_back(text.substr(begin, analysis.byteOffsets[end] - begin));
    }
    return pieces;
}

// The same pattern run by ICU's regular-expression engine: its matches, in order.
std::vector<std::string> regexPieces(PatternMatcher& matcher, const SplitText& prepared) {
    std::vector<UnitRange> matches;
    matcher.appendMatches(UnitRange{0, prepared.unitCount()}, matches);
    std::vector<std::string> pieces;
    // Offsets are asked for in rising order, as the matches come in text order.
    ByteOffsetCursor cursor(prepared);
    // End of the last match. Text that no match covers would otherwise vanish unnoticed, so a
    // "<gap>" entry stands in for it and makes the comparison fail. The check after the loop does
    // the same for the tail; for an empty text both sides are 0 and no entry is added.
    std::int64_t covered = 0;
    for (const UnitRange& match : matches) {
        if (match.begin != covered) pieces.push_back("<gap>");
        const std::size_t begin = cursor.byteOffset(match.begin);
        pieces.push_back(std::string(prepared.utf8().substr(begin, cursor.byteOffset(match.end) - begin)));
        covered = match.end;
    }
    if (covered != prepared.unitCount()) pieces.push_back("<gap>");
    return pieces;
}

// ---- classes ----

struct ClassCase {
    std::string name;
    char32_t scalar;
    Qwen4Classes classes;
};
void PrintTo(const ClassCase& c, std::ostream* out) { *out << c.name; }

class Qwen4ClassesTest : public testing::TestWithParam<ClassCase> {};

TEST_P(Qwen4ClassesTest, ClassOfOneScalar) { EXPECT_EQ(qwen4Classes(GetParam().scalar), GetParam().classes); }

// A line break carries both classes, so rules that ask for white space accept it as well.
const Qwen4Classes none{};
const Qwen4Classes lineBreak{Qwen4Classes::whitespace, Qwen4Classes::newline};

// Only line feed and carriage return are newlines: 0x85 and 0x2028 are white space without that
// class. The separators 0x1C and 0x1F have no class at all, and numbers include Roman numerals and
// superscripts besides decimal digits.
INSTANTIATE_TEST_SUITE_P(
    Scalars, Qwen4ClassesTest,
    testing::Values(
        ClassCase{"tab", 9, Qwen4Classes::whitespace}, ClassCase{"lineFeed", 10, lineBreak},
        ClassCase{"verticalTab", 11, Qwen4Classes::whitespace}, ClassCase{"formFeed", 12, Qwen4Classes::whitespace},
        ClassCase{"carriageReturn", 13, lineBreak}, ClassCase{"fileSeparator", 0x1C, none},
        ClassCase{"unitSeparator", 0x1F, none}, ClassCase{"space", 32, Qwen4Classes::whitespace},
        ClassCase{"digit", '7', Qwen4Classes::number}, ClassCase{"capital", 'Q', Qwen4Classes::letter},
        ClassCase{"apostrophe", '\'', none}, ClassCase{"start", 1, none},
        ClassCase{"nextLine", 0x85, Qwen4Classes::whitespace},
        ClassCase{"noBreakSpace", 0xA0, Qwen4Classes::whitespace}, ClassCase{"ogham", 0x1680, Qwen4Classes::whitespace},
        ClassCase{"hairSpace", 0x200A, Qwen4Classes::whitespace}, ClassCase{"zeroWidthSpace", 0x200B, none},
        ClassCase{"lineSeparator", 0x2028, Qwen4Classes::whitespace},
        ClassCase{"ideographicSpace", 0x3000, Qwen4Classes::whitespace},
        ClassCase{"longS", 0x17F, Qwen4Classes::letter}, ClassCase{"titlecase", 0x1C5, Qwen4Classes::letter},
        ClassCase{"modifierLetter", 0x2B0, Qwen4Classes::letter}, ClassCase{"ideograph", 0x4E00, Qwen4Classes::letter},
        ClassCase{"combiningAcute", 0x301, Qwen4Classes::mark}, ClassCase{"spacingMark", 0x903, Qwen4Classes::mark},
        ClassCase{"enclosingCircle", 0x20DD, Qwen4Classes::mark}, ClassCase{"arabicDigit", 0x661, Qwen4Classes::number},
        ClassCase{"romanNumeral", 0x2160, Qwen4Classes::number},
        ClassCase{"superscriptTwo", 0xB2, Qwen4Classes::number}, ClassCase{"emoji", 0x1F600, none},
        ClassCase{"ideographicFullStop", 0x3002, none}),
    [](const testing::TestParamInfo<ClassCase>& info) { return info.param.name; });

// contains asks for all the given classes, intersects for at least one: {letter, number}
// intersects letter | mark but does not contain it. The raw values 5 and 24 fix the bits
// themselves.
TEST(Qwen4ClassesTest, SetOperations) {
    const Qwen4Classes both{Qwen4Classes::letter, Qwen4Classes::number};
    EXPECT_EQ(both.rawValue(), 5);
    EXPECT_TRUE(both.contains(Qwen4Classes::letter));
    EXPECT_FALSE(both.contains(Qwen4Classes::letter | Qwen4Classes::mark));
    EXPECT_TRUE(both.intersects(Qwen4Classes::letter | Qwen4Classes::mark));
    EXPECT_EQ(both & Qwen4Classes::number, Qwen4Classes::number);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(lineBreak.rawValue(), 24);
}

// ---- pieces ----

struct SplitCase {
    std::string name;
    std::string text;
    std::vector<std::string> pieces;
};
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class Qwen4SplitTest : public testing::TestWithParam<SplitCase> {};

// An exact match of the list also shows that nothing is lost between pieces, since each expected
// list joins up to its text.
TEST_P(Qwen4SplitTest, PiecesTileTheText) { EXPECT_EQ(handPieces(GetParam().text), GetParam().pieces); }

// White space shows the order of the rules best. In "  \n  word" everything through the last line
// break is one piece, then the remaining spaces but one, and the last space leads the word. A
// contraction suffix is cut without regard to what follows, so "'sam" gives "'s" and "am", while
// the apostrophe of "'xyz" simply leads the letters. Any other scalar that is no letter, number or
// line break can lead a word in the same way, as the tab and the control character do.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4SplitTest,
    testing::Values(
        SplitCase{"contraction", "don't", {"don", "'t"}}, SplitCase{"contractionInCapitals", "DON'T", {"DON", "'T"}},
        SplitCase{"contractionWithLongS", "it'\xC5\xBF", {"it", "'\xC5\xBF"}},
        SplitCase{"twoLetterContraction", "we'Re", {"we", "'Re"}},
        SplitCase{"apostropheBeforeOtherLetters", "'xyz", {"'xyz"}},
        SplitCase{"contractionCutsALongerWord", "'sam", {"'s", "am"}}, SplitCase{"spaceThenWord", " word", {" word"}},
        SplitCase{"tabThenWord", "\tword", {"\tword"}}, SplitCase{"lineFeedThenWord", "\nword", {"\n", "word"}},
        SplitCase{"digitsOneByOne", "2024", {"2", "0", "2", "4"}},
        SplitCase{"spacePunctuationLineFeed", " !!\n", {" !!\n"}},
        SplitCase{"threeSpacesBeforeAWord", "   word", {"  ", " word"}},
        SplitCase{"threeSpacesAtTheEnd", "a   ", {"a", "   "}},
        SplitCase{"whiteSpaceThroughTheLastLineBreak", "  \n  word", {"  \n", " ", " word"}},
        SplitCase{"controlJoinsPunctuation", "\x01!?", {"\x01!?"}},
        SplitCase{"controlBeforeWord", "\x01word", {"\x01word"}},
        SplitCase{"fileSeparatorIsNotWhiteSpace", "\x1C\x1D word", {"\x1C\x1D", " word"}},
        SplitCase{"markLeadsLetters",
                  "\xCC\x81"
                  "abc",
                  {"\xCC\x81"
                   "abc"}},
        SplitCase{
            "emojiLeadsItsVariationSelector", "\xF0\x9F\x98\x80\xEF\xB8\x8F!", {"\xF0\x9F\x98\x80\xEF\xB8\x8F", "!"}},
        SplitCase{"oneSpaceBeforePunctuationOnly", "  !", {" ", " !"}},
        SplitCase{"nextLineIsNotALineBreak", "\xC2\x85word", {"\xC2\x85word"}},
        SplitCase{"carriageReturnLineFeed", "a\r\n\r\nb", {"a", "\r\n\r\n", "b"}}, SplitCase{"empty", "", {}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(Qwen4SplitTest, RunBoundsAreTheTextBounds) {
    // Split alone, the three spaces at the run's end stay together and the word has no leading
    // scalar.
    const std::string text = "a   b";
    const Qwen4TextAnalysis analysis = Qwen4Tokenizer::analyse(text);
    using Pieces = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(Qwen4Tokenizer::splitPieces(analysis.classes, analysis.scalars, 1, 4), (Pieces{{1, 4}}));
    EXPECT_EQ(Qwen4Tokenizer::splitPieces(analysis.classes, analysis.scalars, 4, 5), (Pieces{{4, 5}}));
    // As one run, the spaces are divided differently: two stand alone and the third goes with "b".
    EXPECT_EQ(Qwen4Tokenizer::splitPieces(analysis.classes, analysis.scalars, 0, 5), (Pieces{{0, 1}, {1, 3}, {3, 5}}));
    // An empty run gives no pieces, even in the middle of a text.
    EXPECT_TRUE(Qwen4Tokenizer::splitPieces(analysis.classes, analysis.scalars, 2, 2).empty());
}

// ---- against the regular-expression engine ----

void appendScalar(std::string& out, char32_t scalar) {
    // Four bytes hold the longest UTF-8 sequence. The ICU macro advances length itself and checks
    // neither the buffer nor the scalar, so callers must pass valid code points.
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
    out.append(buffer, static_cast<std::size_t>(length));
}

// Scalars drawn class by class, so that every rule and every boundary between classes is met.
const std::vector<std::vector<char32_t>>& scalarClasses() {
    // Repeated entries raise the odds of a scalar within its class, as for the apostrophe, the
    // space and the line feed. 0x17F, the long s, is listed both as a letter and as a suffix
    // letter because it matches "s" when case is ignored.
    static const std::vector<std::vector<char32_t>> classes{
        {U'a', U'z', U'Q', 0xE9, 0xDF, 0x3B1, 0x44F, 0x628, 0x2B0, 0x1C5, 0x17F},  // letters
        {U'0', U'9', 0x661, 0x2160, 0xB2, 0xBD},                                   // numbers
        {U'\'', U'\'', U's', U't', U'r', U'e', U'v', U'm', U'l', U'd', U'S', U'T', U'R', U'E', U'V', U'M', U'L', U'D',
         0x17F},                                   // apostrophes and suffix letters
        {0x301, 0x903, 0x20DD, 0xFE0F},            // marks
        {0x4E00, 0x4E8C, 0x3042, 0x30AB, 0xAC00},  // CJK
        {U' ', U' ', U' ', U'\t', U'\n', U'\n', U'\r', 0x0B, 0x0C, 0xA0, 0x3000, 0x2028, 0x2003},  // white space
        {0x1C, 0x1D, 0x1E, 0x1F},            // separators, not white space
        {0x85},                              // next line
        {0x1F600, 0x1F44D, 0x200D, 0x2764},  // emoji
        {U'!', U'.', U',', U'?', U'"', U'(', U')', U'-', U'_', U'<', U'>', U'|', 0x01, 0x7F, 0x3002, 0x200B},
    };
    return classes;
}

// A text of up to `mostDraws` draws, each one scalar of a class drawn at random, now and then
// repeated.
std::string classDrawnText(SeededRandom& random, std::uint64_t mostDraws) {
    const auto& classes = scalarClasses();
    std::string text;
    // At least one draw, so the text is never empty.
    const auto length = 1 + random.below(mostDraws);
    for (std::uint64_t n = 0; n < length; ++n) {
        const auto& members = classes[random.below(classes.size())];
        // Three draws in four give a scalar once; the fourth gives it one to four times, so 16
        // draws make at most 64 scalars. The order of these random calls decides the text, and
        // changing it changes what every seed produces.
        const auto repeat = 1 + (random.below(4) == 0 ? random.below(4) : 0);
        const char32_t scalar = members[random.below(members.size())];
        for (std::uint64_t r = 0; r < repeat; ++r) appendScalar(text, scalar);
    }
    return text;
}

// The pattern is compiled once, but each text needs its own matcher. The texts are short so that a
// mismatch, which ends the test at once, prints an input small enough to trace by hand.
TEST(Qwen4SplitReferenceTest, AgreesWithTheRegularExpressionOnSeededText) {
    const SplitPattern pattern = SplitPattern::compile(Qwen4Tokenizer::splitPattern);
    SeededRandom random(2026);
    for (int i = 0; i < 100'000; ++i) {
        const std::string text = classDrawnText(random, 16);
        const SplitText prepared(text);
        PatternMatcher matcher(pattern, prepared);
        ASSERT_EQ(handPieces(text), regexPieces(matcher, prepared)) << testing::PrintToString(text);
    }
}

// Long texts from seeds 1 to 3, where the offsets of both sides have to stay in step over many
// pieces.
TEST(Qwen4SplitReferenceTest, AgreesOnMixedText) {
    const SplitPattern pattern = SplitPattern::compile(Qwen4Tokenizer::splitPattern);
    for (std::uint64_t seed = 1; seed < 4; ++seed) {
        const std::string text = seededMixedText(seed, 50'000);
        const SplitText prepared(text);
        PatternMatcher matcher(pattern, prepared);
        EXPECT_EQ(handPieces(text), regexPieces(matcher, prepared));
    }
}

// ---- reading pieces through a window ----

// A reader's window only grows, so each text gets a reader of its own.
std::vector<std::string> windowPieces(std::size_t window, const std::string& text) {
    // Pieces are copied into strings as they are read, so the result does not depend on the
    // reader's storage after the next call.
    Qwen4PieceReader reader(window);
    std::vector<std::string> pieces;
    reader.start(text);
    while (const auto piece = reader.next()) pieces.emplace_back(*piece);
    return pieces;
}

TEST(Qwen4PieceReaderTest, WindowsGiveTheWholeTextsPieces) {
    // Windows far smaller than the texts, so that pieces keep meeting a window's end: every rule
    // must then either settle on the whole text's piece or read on.
    SeededRandom random(77);
    // A window of 1 cannot hold even a contraction suffix such as "'s", so the reader has to
    // extend it for nearly every text.
    for (const std::size_t window : {1u, 2u, 3u, 5u, 8u, 13u}) {
        for (int i = 0; i < 10'000; ++i) {
            const std::string text = classDrawnText(random, 40);
            ASSERT_EQ(windowPieces(window, text), handPieces(text))
                << "window " << window << ": " << testing::PrintToString(text);
        }
    }
}

TEST(Qwen4PieceReaderTest, PiecesLongerThanTheWindow) {
    // Each text keeps one rule undecided far past the window. In the second, the white space piece
    // reaches the last line feed, 300 + 1 + 300 + 1 = 602 characters; 299 spaces follow, then "
    // y". The third has no word after its spaces, so only the end of the text settles them.
    const std::vector<std::string> texts{
        std::string(1000, 'a') + " " + std::string(1000, 'b'),  // letter runs
        "x" + std::string(300, ' ') + "\n" + std::string(300, ' ') + "\n" + std::string(300, ' ') + "y",
        std::string(500, '\n') + std::string(500, ' '),  // white space to the run's end
        "it'll " + std::string(50, '.') + "\r\n\r\n", seededMixedText(5, 20'000)};
    for (const std::string& text : texts) EXPECT_EQ(windowPieces(4, text), handPieces(text));
}

TEST(Qwen4PieceReaderTest, ReadsRunAfterRun) {
    // One reader over several runs, its window grown by the first.
    Qwen4PieceReader reader(4);
    // start must drop all that is left of the run before, while the window may stay large.
    for (const std::string& text : {std::string(100, 'z') + "  q", std::string("a  \n b"), std::string("'S")}) {
        std::vector<std::string> pieces;
        reader.start(text);
        while (const auto piece = reader.next()) pieces.emplace_back(*piece);
        EXPECT_EQ(pieces, handPieces(text));
    }
}

// A byte that never occurs in UTF-8, an overlong two-byte form, and a sequence cut off at the end
// of the text. The reader is used again after each error, so start has to work after a throw.
TEST(Qwen4PieceReaderTest, RefusesMalformedText) {
    Qwen4PieceReader reader(2);
    for (const std::string text : {"\xFF", "abc def\xC0\xAF", "ok \xE2\x82"}) {
        reader.start(text);
        // start lies outside the check, so the error must come from next. The loop is needed
        // because good pieces may be returned before the malformed bytes are reached.
        EXPECT_THROW(
            {
                while (reader.next()) {}
            },
            Qwen4TokenizerError)
            << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace corvane
