/*
 * Checks how inline marks become styled runs. Most tests go through `inlineText`, where a link's
 * address is written into the run's text and the third field stays empty. The last test calls
 * `parseInline` directly, which leaves the address in that third field. One test feeds very long
 * or deeply nested input and asks only for a result that is not empty.
 */
#include <gtest/gtest.h>

#include "answer-markdown/CVAnswerMarkdown.hpp"

namespace corvane {
namespace {

using markdown::InlineRun;
using markdown::InlineStyle;

// The flags are positional: (false, true, false, false) is strong alone.
InlineStyle inlineStyle(bool emphasis, bool strong, bool code, bool strike) {
    return InlineStyle{emphasis, strong, code, strike};
}
const InlineStyle inlinePlain{};

struct InlineCase {
    const char* name;
    std::string source;
    std::vector<InlineRun> runs;
};

class InlineMarkdownRuns : public ::testing::TestWithParam<InlineCase> {};

TEST_P(InlineMarkdownRuns, GiveTheStyledRuns) {
    EXPECT_EQ(CVAnswerMarkdown::inlineText(GetParam().source), GetParam().runs) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InlineMarkdownRuns,
    ::testing::Values(
        InlineCase{"PlainKeepsBreaksAndSpaces", "a\n  b", {{"a\n  b", inlinePlain, {}}}},
        InlineCase{"BlockSyntaxStaysLiteral", "# a\n> b\n---", {{"# a\n> b\n---", inlinePlain, {}}}},
        InlineCase{"Emphasis", "*a*", {{"a", inlineStyle(true, false, false, false), {}}}},
        InlineCase{"Strong", "__a__ b", {{"a", inlineStyle(false, true, false, false), {}}, {" b", inlinePlain, {}}}},
        InlineCase{"StrongInsideEmphasis", "***a***", {{"a", inlineStyle(true, true, false, false), {}}}},
        InlineCase{"IntrawordUnderscoreIsText", "snake_case_name", {{"snake_case_name", inlinePlain, {}}}},
        InlineCase{"UnmatchedStarIsText", "2 * 3", {{"2 * 3", inlinePlain, {}}}},
        InlineCase{"Strikethrough", "~~old~~", {{"old", inlineStyle(false, false, false, true), {}}}},
        InlineCase{
            "CodeSpan", "use `x*y`", {{"use ", inlinePlain, {}}, {"x*y", inlineStyle(false, false, true, false), {}}}},
        InlineCase{"UnclosedBackticksAreText", "a `b", {{"a `b", inlinePlain, {}}}},
        InlineCase{"Escapes", "\\*a\\*", {{"*a*", inlinePlain, {}}}},
        InlineCase{"Entities", "&amp; &#65; &#x42; &nope;", {{"& A B &nope;", inlinePlain, {}}}},
        InlineCase{
            "LinkShowsAddress", "see [notes](file:///tmp/a.txt)", {{"see notes (file:///tmp/a.txt)", inlinePlain, {}}}},
        InlineCase{
            "LinkWithAddressAsTextShowsItOnce", "[http://x.test](http://x.test)", {{"http://x.test", inlinePlain, {}}}},
        InlineCase{
            "MixedStyleLinkGivesEachRunTheAddress",
            "[**a** b](file:///x)",
            {{"a (file:///x)", inlineStyle(false, true, false, false), {}}, {" b (file:///x)", inlinePlain, {}}}},
        InlineCase{"LinkWithTitle", "[a](http://x.test \"t\")", {{"a (http://x.test)", inlinePlain, {}}}},
        InlineCase{"BracketsWithoutAddressAreText", "[a] b", {{"[a] b", inlinePlain, {}}}},
        InlineCase{"Autolink", "<https://x.test/a>", {{"https://x.test/a", inlinePlain, {}}}},
        InlineCase{"EmailAutolink", "<me@x.test>", {{"me@x.test (mailto:me@x.test)", inlinePlain, {}}}},
        InlineCase{"NoLinkInsideLink", "[[a](u)](v)", {{"[a (u)](v)", inlinePlain, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Adversarial inputs stay linear: deep brackets, long delimiter runs and a megabyte line finish in
// one pass (a quadratic reader would take minutes on these).
TEST(InlineMarkdownBadInput, DeepNestingAndLongLinesFinish) {
    const std::vector<std::string> inputs = {
        std::string(10000, '[') + "a" + std::string(10000, ']'),
        std::string(10000, '[') + "a](b)" + std::string(10000, ']'),
        [] {
            // Each "*" and "_" follows a space or starts the text and stands before a letter, so
            // it can open emphasis but never close it: 40,000 openers pile up unmatched.
            std::string s;
            for (int i = 0; i < 20000; ++i) s += "*a _b ";
            return s;
        }(),
        [] {
            std::string s;
            // Joined, the pieces give one single backtick, then 19,999 runs of three and a final
            // run of two. The first and last runs find no partner of their own length.
            for (int i = 0; i < 20000; ++i) s += "` ``";
            return s;
        }(),
        std::string(1 << 20, 'x'),
        std::string(100000, '*') + "a",
    };
    // Nothing here measures time, so slow reading shows in how long the test runs and not as a
    // failed expectation.
    for (const auto& input : inputs) {
        const auto runs = CVAnswerMarkdown::inlineText(input);
        EXPECT_FALSE(runs.empty());
        EXPECT_FALSE(CVAnswerMarkdown::render(input).empty());
    }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(InlineMarkdownLinks, OpenersAfterALinkStayActiveAndAutolinksInsideLinksKeepTheOuterAddress) {
    // Once "[b](u)" is a link, the "[" before it can no longer open one and stays text, while the
    // later "[d](v)" still becomes a link.
    EXPECT_EQ(
        markdown::parseInline("[a [b](u) c] [d](v)"),
        (std::vector<InlineRun>{
            {"[a ", inlinePlain, {}}, {"b", inlinePlain, "u"}, {" c] ", inlinePlain, {}}, {"d", inlinePlain, "v"}}));
    // The autolink keeps its own address, and only the "." after it takes the outer "u".
    EXPECT_EQ(markdown::parseInline("[<me@x.test>.](u)"),
              (std::vector<InlineRun>{{"me@x.test", inlinePlain, "mailto:me@x.test"}, {".", inlinePlain, "u"}}));
    // An image leaves its alternative text, styles included, and drops "img.png". "a " and "alt "
    // share style and address, so they form one run.
    EXPECT_EQ(
        markdown::parseInline("a ![alt *b*](img.png) c"),
        (std::vector<InlineRun>{
            {"a alt ", inlinePlain, {}}, {"b", inlineStyle(true, false, false, false), {}}, {" c", inlinePlain, {}}}));
}

}  // namespace
}  // namespace corvane
