/*
 * Checks that UTF-8 text is counted, clustered, trimmed and split by user-perceived characters and
 * Unicode white space rather than by bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Graphemes.hpp"

namespace corvane {
namespace {

struct GraphemeCountCase {
    const char* name;
    std::string text;
    std::size_t expected;
};

TEST(Graphemes, CountsUserPerceivedCharacters) {
    // Flags are pairs of regional indicators, so four of them in a row make 2 characters, not 1 or
    // 4. The literal "a\xFF" "b" is split because a hex escape would otherwise take in the b as
    // another digit.
    const GraphemeCountCase cases[] = {
        {"empty", "", 0},
        {"ASCII", "abc", 3},
        {"e with a combining acute and a combining dot", "e\xCC\x81\xCC\x87x", 2},
        {"family emoji joined by ZWJ", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
        {"two flags", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},
        {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", 2},
        {"CR LF is one character", "a\r\nb", 3},
        {"an invalid byte stands alone", "a\xFF" "b", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(graphemeCount(c.text), c.expected);
    }
}

TEST(Graphemes, ClustersCoverTheTextInOrder) {
    const std::string text = "a\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5" "e\xCC\x81";
    const auto clusters = graphemeClusters(text);
    // An assertion, so that the indexing below cannot run past a shorter result.
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0], "a");
    EXPECT_EQ(clusters[1], "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5");
    EXPECT_EQ(clusters[2], "e\xCC\x81");
}

TEST(Graphemes, TrimsAndSplitsAtUnicodeWhiteSpace) {
    // U+00A0 no-break space, U+2028 line separator, U+3000 ideographic space.
    const std::string text = "\xC2\xA0 \tone\xE2\x80\xA8\xE2\x80\xA8two\r\n\xE3\x80\x80";
    EXPECT_EQ(trimmedUnicodeWhiteSpace(text), "one\xE2\x80\xA8\xE2\x80\xA8two");
    // Trimming keeps the two separators between the words, while splitting treats the run as one
    // gap and yields no empty piece.
    EXPECT_EQ(splitAtUnicodeWhiteSpace(text), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(trimmedUnicodeWhiteSpace(" \n "), "");
    EXPECT_TRUE(splitAtUnicodeWhiteSpace(" \n ").empty());
    // A zero-width space is not White_Space.
    EXPECT_EQ(trimmedUnicodeWhiteSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}

}  // namespace
}  // namespace corvane
