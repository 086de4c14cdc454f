/*
 * Holds the incremental reader to the one-shot functions: after every `read`, the blocks must
 * equal `parse` of the same text. Replies grow byte by byte, are replaced by different ones, or
 * grow by random pieces. `plainText` is compared with `render` as well, after each byte in the
 * first test and at the end of a round in the random one, so its stored text is built both in
 * small steps and in one go.
 */
#include <gtest/gtest.h>

#include <random>

#include "answer-markdown/StreamingMarkdown.hpp"

namespace corvane {
namespace {

struct StreamingMarkdownCase {
    const char* name;
    std::string reply;
};

class StreamingMarkdownPrefixes : public ::testing::TestWithParam<StreamingMarkdownCase> {};

// Read byte by byte, every prefix gives what reading that prefix afresh gives.
TEST_P(StreamingMarkdownPrefixes, EveryPrefixReadsAsTheWholeParse) {
    const std::string& reply = GetParam().reply;
    StreamingMarkdown reader;
    std::vector<CVAnswerMarkdown::Block> previous;
    // Starts at 0, so the empty reply is read first.
    for (std::size_t n = 0; n <= reply.size(); ++n) {
        const std::string_view prefix = std::string_view(reply).substr(0, n);
        // A reference to the reader's own list, which the next `read` changes; hence the copy into
        // `previous` below.
        const auto& blocks = reader.read(prefix);
        ASSERT_EQ(blocks, CVAnswerMarkdown::parse(prefix)) << GetParam().name << " at " << n;
        ASSERT_EQ(reader.plainText(), CVAnswerMarkdown::render(prefix)) << GetParam().name << " at " << n;
        // The blocks it claims to have kept are the ones the read before gave.
        ASSERT_LE(reader.keptBlocks(), std::min(previous.size(), blocks.size())) << GetParam().name << " at " << n;
        // The kept count is what was settled before this read, so it lags by one: "- a\n" settles
        // its item but reports 0 kept, and "- a\n-" then reports 1.
        for (std::size_t i = 0; i < reader.keptBlocks(); ++i) {
            ASSERT_EQ(blocks[i], previous[i]) << GetParam().name << " at " << n << " block " << i;
        }
        previous = blocks;
    }
}

// Cutting at every byte also cuts inside characters. After "caf\xC3" the unfinished line ends in
// U+FFFD, and the next byte must turn that into "é", which works because the last line is read
// again each time.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingMarkdownPrefixes,
    ::testing::Values(
        StreamingMarkdownCase{"ParagraphsListsAndFence",
                              "Intro *with* **bold** and `code`.\nSecond line\n\n- first\n- second\n  1. nested\n\n"
                              "```cpp\nint x = 1;\n\nreturn x;\n```\n\nAfter the fence."},
        StreamingMarkdownCase{"HeadingsAndQuotes", "# Title\n> quoted *text*\n>\n## Sub\ntext [link](https://a.b)\n"},
        StreamingMarkdownCase{"UnclosedFence", "text\n```json\n{\"a\": [1, 2"},
        StreamingMarkdownCase{"FenceWithoutLanguageClosedAtEnd", "```\nx\n```"},
        StreamingMarkdownCase{"BlankLinesOnly", "\n\n\n"},
        StreamingMarkdownCase{"MultibyteTextSplitAnywhere",
                              "caf\xC3\xA9 \xE2\x80\x94 na\xC3\xAFve\n- \xF0\x9F\x98\x80 item\n"},
        StreamingMarkdownCase{"IllFormedBytesBeforeLineBreaks", "bad \xE2\x82\n\xFF stray\n\xC3\n- \xF0\x9F x\n"},
        StreamingMarkdownCase{"OrderedItemsAndCarriageReturns", "1. one\r\n2) two\r\n\r\n10. ten\r\n"}),
    [](const ::testing::TestParamInfo<StreamingMarkdownCase>& info) { return std::string(info.param.name); });

struct StreamingMarkdownChangeCase {
    const char* name;
    std::string before;
    std::string after;
};

class StreamingMarkdownChanges : public ::testing::TestWithParam<StreamingMarkdownChangeCase> {};

// A reply replaced rather than extended is read afresh and keeps no block.
TEST_P(StreamingMarkdownChanges, ReadsTheNewReplyAsAWhole) {
    StreamingMarkdown reader;
    reader.read(GetParam().before);
    EXPECT_EQ(reader.read(GetParam().after), CVAnswerMarkdown::parse(GetParam().after)) << GetParam().name;
    EXPECT_EQ(reader.plainText(), CVAnswerMarkdown::render(GetParam().after)) << GetParam().name;
}

// In each row the new reply does not begin with the complete lines already read. "one\n\n- tw",
// for instance, is shorter than the "one\n\n- two\n" taken in before, so the reader must start
// over.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingMarkdownChanges,
    ::testing::Values(StreamingMarkdownChangeCase{"EarlierLineEdited", "# One\ntwo\nthree", "# Uno\ntwo\nthree"},
                      StreamingMarkdownChangeCase{"ShortenedIntoALine", "one\n\n- two\n- three", "one\n\n- tw"},
                      StreamingMarkdownChangeCase{"Emptied", "one\ntwo\n", ""},
                      StreamingMarkdownChangeCase{"FenceOpenedEarlier", "a\nb\nc", "```\na\nb\nc"}),
    [](const ::testing::TestParamInfo<StreamingMarkdownChangeCase>& info) { return std::string(info.param.name); });

// Random markdown-ish bytes fed in random chunks read as their whole parse at each step.
TEST(StreamingMarkdownChunks, RandomChunksReadAsTheWholeParse) {
    // The byte pieces are parts of "é" and of an em dash, so chance order gives both whole
    // characters and broken ones.
    const std::vector<std::string> pieces = {"a",  " ", "\n", "\n\n", "- ",   "1. ",  "# ",   "> ",       "```",
                                             "py", "*", "`",  "\t",   "\xC3", "\xA9", "\xE2", "\x80\x94", "  "};
    // The fixed seed makes every run use the same 40 rounds of 60 steps, so a reported round and
    // step can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        StreamingMarkdown reader;
        std::string reply;
        for (int step = 0; step < 60; ++step) {
            reply += pieces[random() % pieces.size()];
            ASSERT_EQ(reader.read(reply), CVAnswerMarkdown::parse(reply)) << "round " << round << " step " << step;
        }
        // Called once per round, so it must catch up on all the blocks settled since the start.
        ASSERT_EQ(reader.plainText(), CVAnswerMarkdown::render(reply)) << "round " << round;
    }
}

}  // namespace
}  // namespace corvane
