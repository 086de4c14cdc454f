/*
 * Checks how whole replies split into blocks and how those blocks read as plain text. A table of
 * sources runs through `parse` and is compared with the exact block list, a few replies go through
 * `render`, and a last test cuts one reply at every byte to see that finished blocks stay as they
 * are. The tests share no state, so a new case needs only a new row with its own name.
 */
#include <gtest/gtest.h>

#include "answer-markdown/CVAnswerMarkdown.hpp"

namespace corvane {
namespace {

using Block = CVAnswerMarkdown::Block;
using Kind = CVAnswerMarkdown::Block::Kind;

struct AnswerBlockCase {
    const char* name;
    std::string source;
    std::vector<Block> blocks;
};

class AnswerBlockParse : public ::testing::TestWithParam<AnswerBlockCase> {};

TEST_P(AnswerBlockParse, GivesTheBlocks) {
    // Whole lists are compared, so an extra or missing block fails as well as a wrong one.
    EXPECT_EQ(CVAnswerMarkdown::parse(GetParam().source), GetParam().blocks) << GetParam().name;
}

// A paragraph's text is its source lines as they stand, inline marks and leading space included,
// and its indent is 0.
Block paragraph(std::string text) { return {Kind::paragraph(), std::move(text), 0}; }

// Several rows pin limits. Two spaces give indent 1, as do two tabs, while eight spaces give 3 and
// not 4. "# " is text because the heading is read from the trimmed line, "#", yet the paragraph
// keeps the space; "- " is an empty bullet because list items see the untrimmed line. The row name
// becomes part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerBlockParse,
    ::testing::Values(
        AnswerBlockCase{"Empty", "", {}},
        AnswerBlockCase{"HeadingLevelOne", "# Title", {{Kind::heading(1), "Title", 0}}},
        AnswerBlockCase{"HeadingLevelSix", "###### x", {{Kind::heading(6), "x", 0}}},
        AnswerBlockCase{"SevenHashesIsText", "####### x", {paragraph("####### x")}},
        AnswerBlockCase{"HashWithoutSpaceIsText", "#Title", {paragraph("#Title")}},
        AnswerBlockCase{"LoneHashIsText", "#", {paragraph("#")}},
        AnswerBlockCase{"HashAndSpaceIsText", "# ", {paragraph("# ")}},
        AnswerBlockCase{"IndentedHeadingIsNotIndented", "   ## Sub", {{Kind::heading(2), "Sub", 0}}},
        AnswerBlockCase{"TwoSpacesIndentOne", "  - item", {{Kind::bullet(), "item", 1}}},
        AnswerBlockCase{"EightSpacesIndentThree", "        - item", {{Kind::bullet(), "item", 3}}},
        AnswerBlockCase{"TwoTabsIndentOne", "\t\t- item", {{Kind::bullet(), "item", 1}}},
        AnswerBlockCase{"DashWithoutSpaceIsText", "-item", {paragraph("-item")}},
        AnswerBlockCase{"LoneDashIsText", "-", {paragraph("-")}},
        AnswerBlockCase{"NumberWithoutTextIsText", "1.", {paragraph("1.")}},
        AnswerBlockCase{"DashSpaceIsEmptyBullet", "- ", {{Kind::bullet(), "", 0}}},
        AnswerBlockCase{"ParenthesisOrdered", "1) x", {{Kind::ordered(1), "x", 0}}},
        AnswerBlockCase{"FourDigitsIsText", "1234. x", {paragraph("1234. x")}},
        AnswerBlockCase{"ThreeDigitsOrdered", "999. x", {{Kind::ordered(999), "x", 0}}},
        AnswerBlockCase{"LeadingZerosVanish", "007. x", {{Kind::ordered(7), "x", 0}}},
        AnswerBlockCase{"NonDecimalNumeralIsText", "\u00BD. x", {paragraph("\u00BD. x")}},
        AnswerBlockCase{"Quote", "> quoted", {{Kind::quote(), "quoted", 0}}},
        AnswerBlockCase{"EmptyQuote", ">", {{Kind::quote(), "", 0}}},
        AnswerBlockCase{"QuoteWithoutSpaceIsText", ">quoted", {paragraph(">quoted")}},
        AnswerBlockCase{"ParagraphKeepsLineBreak", "line one\nline two", {paragraph("line one\nline two")}},
        AnswerBlockCase{"BlankLineSplitsParagraphs", "a\n\nb", {paragraph("a"), paragraph("b")}},
        AnswerBlockCase{"ParagraphKeepsLeadingSpace", "a\n  b", {paragraph("a\n  b")}},
        AnswerBlockCase{"UnclosedFence", "intro\n```json\n{}", {paragraph("intro"), {Kind::code("json"), "{}", 0}}},
        AnswerBlockCase{"ClosedFence", "intro\n```json\n{}\n```", {paragraph("intro"), {Kind::code("json"), "{}", 0}}},
        AnswerBlockCase{"EmptyFence", "```\n```", {{Kind::code(std::nullopt), "", 0}}},
        AnswerBlockCase{
            "CodeKeepsLookalikes", "```\n# not\n  - item\n```", {{Kind::code(std::nullopt), "# not\n  - item", 0}}},
        AnswerBlockCase{"TrailingNewlineAddsNothing", "a\n", {paragraph("a")}},
        AnswerBlockCase{"IllFormedBytesRepaired", "a\xFF", {paragraph("a\uFFFD")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerMarkdownRender, ListsAndCodeRenderAsPlainLines) {
    // Blocks are joined by one line break. A bullet shows as U+2022, and code is introduced by its
    // language, or by "code:" alone when the fence names none.
    EXPECT_EQ(CVAnswerMarkdown::render("1. one\n- two\n```py\nprint()\n```"), "1. one\n\u2022 two\npy code: print()");
}

TEST(AnswerMarkdownRender, EmptyReplyIsEmpty) { EXPECT_EQ(CVAnswerMarkdown::render(""), ""); }

TEST(AnswerMarkdownRender, HeadingsAndQuotesLoseMarkersAndLinksShowAddresses) {
    EXPECT_EQ(CVAnswerMarkdown::render("## *Hi*\n> see [notes](file:///tmp/a.txt)\n```\nx\n```"),
              "Hi\nsee notes (file:///tmp/a.txt)\ncode: x");
}

// Every prefix of a reply that streams in parses like the reply cut there: the parse only ever
// grows at its end, so the blocks before the prefix's last block are the full parse's blocks.
TEST(AnswerMarkdownPrefixes, EarlierBlocksNeverChangeAsAReplyGrows) {
    // The text is pure ASCII, so no cut can split a character and bring in U+FFFD.
    const std::string reply =
        "# Plan\n\nFirst *step* with `code`\nand more.\n\n1. one\n  - nested\n> quoted\n```cpp\nint x;\n\n```\n"
        "tail [link](http://x.test) ~~old~~";
    const auto full = CVAnswerMarkdown::parse(reply);
    for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
        const auto prefix = CVAnswerMarkdown::parse(std::string_view(reply).substr(0, cut));
        // Leaves room for one extra block, as a line cut short may not yet read as it will in
        // full.
        ASSERT_LE(prefix.size(), full.size() + 1) << cut;
        // The last block is left out because the cut may fall inside it: after "1" it is a
        // paragraph, where the full reply has ordered item 1. Adding to `i` instead of subtracting
        // from the size keeps an empty prefix from wrapping around.
        for (std::size_t i = 0; i + 1 < prefix.size(); ++i) {
            // Code blocks are passed over wherever they stand, so this test says nothing about
            // their text.
            if (std::holds_alternative<Kind::Code>(prefix[i].kind.value)) continue;
            EXPECT_EQ(prefix[i], full[i]) << "cut " << cut << " block " << i;
        }
    }
}

}  // namespace
}  // namespace corvane
