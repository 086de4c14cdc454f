/*
 * Tests the Qwen4 tokenizer from rank file to text and back. The first part damages a valid file
 * in one place and expects an exact error, or rewrites it harmlessly and expects equal results.
 * The middle part checks encoding: special texts, refusal of invalid UTF-8, splitting into pieces,
 * and byte-pair merging against a plain rescanning merge. The last part decodes ids, including
 * broken and invalid ones. Most tests read one shared fixture tokenizer and its rank lines, so
 * tests that edit lines work on copies.
 */
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"

#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/text/Base64.hpp"
#include "tokenizers/bpe/BytePairMerge.hpp"
#include "tokenizers/testing/Qwen4ShortRankFiles.hpp"
#include "tokenizers/testing/RescanningMerge.hpp"
#include "tokenizers/tests/Qwen4Fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace corvane {
namespace {

using namespace tokenizertesting;
using qwen4fixture::expectError;
using Lines = std::vector<std::string>;

// ---- reading the rank file ----

std::string lineFor(const std::string& bytes, const std::string& rank) { return base64::encode(bytes) + " " + rank; }

struct RefusalCase {
    std::string name;
    // Changes a copy of the valid lines in place before they are joined and read.
    std::function<void(Lines&)> edit;
    std::string message;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Qwen4RankFileRefusalTest : public testing::TestWithParam<RefusalCase> {};

// The copy keeps the shared fixture lines intact for later cases. The whole message is compared,
// so a case also shows which check spoke first.
TEST_P(Qwen4RankFileRefusalTest, RefusesWithTheFirstFailingCheck) {
    Lines lines = qwen4fixture::lines();
    GetParam().edit(lines);
    expectError([&] { Qwen4Tokenizer tokenizer(joinedLines(lines)); },
                Qwen4TokenizerError::invalid(GetParam().message));
}

const std::string malformedLine = "malformed tiktoken.model line";
const std::string malformedRank = "malformed tiktoken.model rank";
// The upper bound is excluded, so the last valid rank is 248043.
const std::string rangeMessage = "tiktoken.model ranks are not 0 ..< 248044";

INSTANTIATE_TEST_SUITE_P(
    Edits, Qwen4RankFileRefusalTest,
    testing::Values(
        RefusalCase{"oneLineShort", [](Lines& l) { l.pop_back(); }, "tiktoken.model has 248043 tokens, not 248044"},
        RefusalCase{"oneLineTooMany", [](Lines& l) { l.push_back(lineFor("\xF8\xFF\xFF\xFF", "248044")); },
                    "tiktoken.model has 248045 tokens, not 248044"},
        RefusalCase{"rankPastTheRange",
                    [](Lines& l) { l.back() = lineFor(qwen4fixture::ranks().tokens.back(), "248044"); }, rangeMessage},
        RefusalCase{"rankListedTwice", [](Lines& l) { l[300] = lineFor(qwen4fixture::ranks().tokens[300], "299"); },
                    rangeMessage},
        RefusalCase{"largestReadableRank",
                    [](Lines& l) { l[9] = lineFor(qwen4fixture::ranks().tokens[9], "9223372036854775799"); },
                    rangeMessage},
        RefusalCase{"rankPastReadable",
                    [](Lines& l) { l[9] = lineFor(qwen4fixture::ranks().tokens[9], "9223372036854775800"); },
                    malformedRank},
        RefusalCase{"byteSevenMissing", [](Lines& l) { l[7] = lineFor("\xF8\xFF\xFF\xFF", "7"); },
                    "tiktoken.model has no token for byte 7"},
        RefusalCase{"byteStringTwice", [](Lines& l) { l[500] = lineFor(qwen4fixture::ranks().tokens[400], "500"); },
                    "tiktoken.model lists a byte string twice"},
        RefusalCase{"signedRank", [](Lines& l) { l[5] = lineFor(qwen4fixture::ranks().tokens[5], "+5"); },
                    malformedRank},
        RefusalCase{"secondSpaceBeforeRank", [](Lines& l) { l[5] = lineFor(qwen4fixture::ranks().tokens[5], " 5"); },
                    malformedRank},
        RefusalCase{"hexadecimalRank", [](Lines& l) { l[5] = lineFor(qwen4fixture::ranks().tokens[5], "0x5"); },
                    malformedRank},
        RefusalCase{"lineStartsWithSpace", [](Lines& l) { l[3] = " " + l[3]; }, malformedLine},
        RefusalCase{"lineEndsAfterSpace",
                    [](Lines& l) { l[3] = base64::encode(qwen4fixture::ranks().tokens[3]) + " "; }, malformedLine},
        RefusalCase{"noSpace", [](Lines& l) { l[3] = base64::encode(qwen4fixture::ranks().tokens[3]); }, malformedLine},
        RefusalCase{"unpaddedBase64", [](Lines& l) { l[3] = "Aw 3"; }, malformedLine},
        RefusalCase{"base64OutsideTheAlphabet", [](Lines& l) { l[3] = "A-== 3"; }, malformedLine},
        RefusalCase{"badLineBeforeShortCount",
                    [](Lines& l) {
                        // Leaves 248043 lines, which would be an error by itself; the malformed
                        // line must win.
                        l.pop_back();
                        l[100] = "garbage";
                    },
                    malformedLine},
        RefusalCase{"countBeforeMissingByte",
                    [](Lines& l) {
                        l.pop_back();
                        // Rank 7 stays in use but no longer stands for byte 7, so both the count
                        // and the missing byte are wrong. The count is reported.
                        l[7] = lineFor("\xF8\xFF\xFF\xFF", "7");
                    },
                    "tiktoken.model has 248043 tokens, not 248044"},
        RefusalCase{"empty", [](Lines& l) { l.clear(); }, "tiktoken.model has 0 tokens, not 248044"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(Qwen4RankFileTest, LineEndsOfEitherKindAndBlankLinesReadAlike) {
    const Qwen4Tokenizer& expected = qwen4fixture::tokenizer();
    const std::string text = seededMixedText(5, 3'000);
    // The doubled line ends put a blank line after each entry, which has to be skipped without
    // counting as a token.
    for (const std::string lineEnd : {"\r\n", "\r", "\n\n", "\r\n\r\n"}) {
        const Qwen4Tokenizer tokenizer(joinedLines(qwen4fixture::lines(), lineEnd));
        EXPECT_EQ(tokenizer.encode(text, false), expected.encode(text, false));
        // Both ends of each id range: the single bytes 0 to 255, the last mergeable rank 248043,
        // and the first and last special ids 248044 and 248319. Id 300 is a token past the single
        // bytes.
        for (const std::int64_t id : {0, 255, 300, 248043, 248044, 248319})
            EXPECT_EQ(tokenizer.bytes(id), expected.bytes(id));
    }
}

TEST(Qwen4RankFileTest, AShortFileIsReadWithTheSameChecksAndEncodesAsTheFullOne) {
    // The short files the rank-file fuzz target loads: the seeded file's bytes and learned merges.
    const auto count = static_cast<std::int64_t>(qwen4fixture::ranks().learnedCount);
    const auto begin = qwen4fixture::lines().begin();
    // The first count lines hold ranks 0 to count - 1, so the shortened file is complete in
    // itself.
    const Lines lines(begin, begin + count);
    const auto read = [&](const Lines& l) { return Qwen4ShortRankFiles::read(joinedLines(l), count); };
    const Qwen4Tokenizer tokenizer = read(lines);
    const Qwen4Tokenizer& full = qwen4fixture::tokenizer();
    // The special texts make the two passes below differ: with matching allowed they become
    // special ids, without it they are merged like other text.
    const std::string text = seededMixedText(5, 3'000) + "<|im_start|>user<|im_end|>";
    for (const bool allowSpecial : {false, true}) {
        EXPECT_EQ(tokenizer.encode(text, allowSpecial), full.encode(text, allowSpecial));
    }
    // Ids from the file's end up to the special ids have no bytes; the special ids keep theirs.
    EXPECT_EQ(tokenizer.bytes(count - 1), full.bytes(count - 1));
    EXPECT_FALSE(tokenizer.bytes(count));
    EXPECT_FALSE(tokenizer.bytes(Qwen4Tokenizer::mergeableRankCount - 1));
    EXPECT_EQ(tokenizer.bytes(Qwen4Tokenizer::imEndID), "<|im_end|>");
    // An id in the gap decodes like one past the vocabulary, even though it is smaller than the
    // special ids.
    EXPECT_EQ(tokenizer.decode(std::vector<std::int64_t>{count}), "<|invalid_token_" + std::to_string(count) + "|>");

    // The checks count against the short file's ranks.
    Lines oneShort = lines;
    oneShort.pop_back();
    expectError([&] { (void)read(oneShort); },
                Qwen4TokenizerError::invalid("tiktoken.model has " + std::to_string(count - 1) + " tokens, not " +
                                             std::to_string(count)));
    Lines pastTheEnd = lines;
    // Keeps the bytes of the last line and moves its rank one past the end, so the line count
    // stays right and only the range check can fail.
    pastTheEnd.back() = lineFor(qwen4fixture::ranks().tokens[count - 1], std::to_string(count));
    expectError([&] { (void)read(pastTheEnd); },
                Qwen4TokenizerError::invalid("tiktoken.model ranks are not 0 ..< " + std::to_string(count)));
    Lines byteMissing = lines;
    // Ranks and count stay valid, so the check for single bytes is the one that fails.
    byteMissing[7] = lineFor("\xF8\xFF\xFF\xFF", "7");
    expectError([&] { (void)read(byteMissing); },
                Qwen4TokenizerError::invalid("tiktoken.model has no token for byte 7"));
}

TEST(Qwen4RankFileTest, ReadsAFileAndPassesReadErrorsOn) {
    const TemporaryFolder folder;
    const std::string path = folder.file("tiktoken.model");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
    std::ofstream(path, std::ios::binary) << joinedLines(qwen4fixture::lines());
    const Qwen4Tokenizer tokenizer = Qwen4Tokenizer::fromFile(path);
    EXPECT_EQ(tokenizer.bytes(300), qwen4fixture::tokenizer().bytes(300));
    // A missing file surfaces as the file layer's own error type, so callers can tell it from a
    // bad rank file.
    EXPECT_THROW(Qwen4Tokenizer::fromFile(folder.file("missing")), FileError);
}

// Ids 248044 to 248076 are the 33 named specials, and 248077 to 248319 carry reserved names built
// from the id. The limit of 25 bytes comes from those reserved names: 2 + 15 + 6 + 2 for "<|",
// "reserved_token_", six digits and "|>".
TEST(Qwen4RankFileTest, SpecialIdsFollowTheMergeableRanks) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    EXPECT_EQ(Qwen4Tokenizer::specialTokens().size(), 33u);
    EXPECT_EQ(tokenizer.longestSpecial(), 25u);
    EXPECT_EQ(tokenizer.bytes(Qwen4Tokenizer::imEndID), "<|im_end|>");
    EXPECT_EQ(tokenizer.bytes(248076), "<|audio_pad|>");
    EXPECT_EQ(tokenizer.bytes(248077), "<|reserved_token_248077|>");
    EXPECT_EQ(tokenizer.bytes(248319), "<|reserved_token_248319|>");
    EXPECT_EQ(tokenizer.bytes(248320), std::nullopt);
    EXPECT_EQ(tokenizer.bytes(-1), std::nullopt);
    // Built with an explicit length, since a zero byte in a plain literal would end the string and
    // leave it empty.
    EXPECT_EQ(tokenizer.bytes(0), std::string(1, '\0'));
    EXPECT_EQ(tokenizer.specialID("<think>"), Qwen4Tokenizer::thinkStartID);
    EXPECT_EQ(tokenizer.specialID("</think>"), Qwen4Tokenizer::thinkEndID);
    EXPECT_EQ(tokenizer.specialID("<|endoftext|>"), Qwen4Tokenizer::endOfTextID);
    EXPECT_EQ(tokenizer.specialID("<|reserved_token_248100|>"), 248100);
    // 248076 already has a name of its own, so its reserved spelling is ordinary text.
    EXPECT_EQ(tokenizer.specialID("<|reserved_token_248076|>"), std::nullopt);
    EXPECT_EQ(tokenizer.specialID("<|im_end"), std::nullopt);
    EXPECT_FALSE(Qwen4Tokenizer::isSpecial(248043));
    EXPECT_TRUE(Qwen4Tokenizer::isSpecial(248044));
    EXPECT_TRUE(Qwen4Tokenizer::isSpecial(248319));
    EXPECT_FALSE(Qwen4Tokenizer::isSpecial(248320));
    EXPECT_EQ(Qwen4Tokenizer::stopTokenIDs(), (std::set<std::int64_t>{248044, 248046}));
    EXPECT_EQ(Qwen4Tokenizer::splitPattern.size(), 122u);
}

// ---- encoding with and without special texts ----

// A part of the expected ids: ordinary text (encoded without special matching) or one id.
using ExpectedPart = std::variant<std::string, std::int64_t>;

struct SpecialCase {
    std::string name;
    std::string text;
    bool allowSpecial = false;
    // Expected result in order. Ordinary text is listed as text, so the table does not depend on
    // which ids the fixture's merges give it.
    std::vector<ExpectedPart> parts;
};
void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.name; }

class Qwen4SpecialMatchTest : public testing::TestWithParam<SpecialCase> {};

TEST_P(Qwen4SpecialMatchTest, OnlyAllowedSpecialTextsBecomeTheirIds) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    std::vector<std::int64_t> expected;
    for (const ExpectedPart& part : GetParam().parts) {
        if (const auto* text = std::get_if<std::string>(&part)) {
            for (const std::int64_t id : tokenizer.encode(*text, false)) {
                // Encoding without special matching must stay below the special ids. Otherwise the
                // expected ids could contain the very match that a case is meant to rule out.
                ASSERT_LT(id, Qwen4Tokenizer::mergeableRankCount) << *text;
                expected.push_back(id);
            }
        } else {
            expected.push_back(std::get<std::int64_t>(part));
        }
    }
    const auto ids = tokenizer.encode(GetParam().text, GetParam().allowSpecial);
    EXPECT_EQ(ids, expected);
    // Decoding gives back the input whether a special text became one id or was split into
    // ordinary tokens.
    EXPECT_EQ(tokenizer.decode(ids), GetParam().text);
}

// In "< <|endoftext|>" the first "<" reaches its closing bracket with a text that is no special,
// so it stays ordinary; the search goes on from the second "<" and finds 248044. A closing bracket
// farther away than the longest special cannot end a match. Text on each side of a special is
// split by itself, so "don" and "'t" are never treated as one stretch. 248050 lies among the named
// ids, so its reserved spelling matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4SpecialMatchTest,
    testing::Values(
        SpecialCase{"imStartThenWord", "<|im_start|>user", true, {std::int64_t{248045}, std::string("user")}},
        SpecialCase{"imStartNotAllowed", "<|im_start|>user", false, {std::string("<|im_start|>user")}},
        SpecialCase{"secondOpeningBracket", "<<|im_end|>", true, {std::string("<"), std::int64_t{248046}}},
        SpecialCase{"unterminated", "<|im_end", true, {std::string("<|im_end")}},
        SpecialCase{"reservedName",
                    "a<|reserved_token_248100|>b",
                    true,
                    {std::string("a"), std::int64_t{248100}, std::string("b")}},
        SpecialCase{"longestReservedName", "<|reserved_token_248319|>", true, {std::int64_t{248319}}},
        SpecialCase{
            "namedGapIsNotReserved", "<|reserved_token_248050|>", true, {std::string("<|reserved_token_248050|>")}},
        SpecialCase{
            "onlyTheFirstClosingBracketIsTried", "< <|endoftext|>", true, {std::string("< "), std::int64_t{248044}}},
        SpecialCase{"closingBracketOutOfReach",
                    "<|im_end                        |>",
                    true,
                    {std::string("<|im_end                        |>")}},
        SpecialCase{"adjacentSpecials",
                    "<think></think>\n",
                    true,
                    {std::int64_t{248068}, std::int64_t{248069}, std::string("\n")}},
        SpecialCase{"multiByteScalarsAroundAndInsideBrackets",
                    "\xE4\xB8\xAD<\xC3\xA9>\xE6\x96\x87<|im_end|>\xF0\x9F\x98\x80<\xC3\xA9",
                    true,
                    {std::string("\xE4\xB8\xAD<\xC3\xA9>\xE6\x96\x87"), std::int64_t{248046},
                     std::string("\xF0\x9F\x98\x80<\xC3\xA9")}},
        SpecialCase{"textBetweenIsSplitAlone",
                    "don<|im_end|>'t  x",
                    true,
                    {std::string("don"), std::int64_t{248046}, std::string("'t  x")}},
        SpecialCase{"emptyText", "", true, {}}),
    [](const testing::TestParamInfo<SpecialCase>& info) { return info.param.name; });

TEST(Qwen4EncodeTest, RefusesTextThatIsNotUtf8) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    // In order: a byte that UTF-8 never uses, an overlong form, an encoded surrogate, and a
    // three-byte character cut short. Encoding refuses such text, whereas decoding repairs it.
    for (const std::string text : {"\xFF", "ab\xC0\xAF", "\xED\xA0\x80", "ok \xE2\x82"}) {
        for (const bool allowSpecial : {false, true}) {
            expectError([&] { tokenizer.encode(text, allowSpecial); },
                        Qwen4TokenizerError::unknownPiece("text is not valid UTF-8"));
        }
    }
}

TEST(Qwen4EncodeTest, DecodeOfEncodeGivesTheTextBack) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    for (std::uint64_t seed = 30; seed < 36; ++seed) {
        // The tail adds contractions in both cases, mixed line ends, runs of blanks, a combining
        // accent after a space, and the control characters U+001C and U+0085, which are places
        // where splitting could lose or misplace a byte.
        const std::string text = seededMixedText(seed, 6'000) + "I'LL don't\r\n\n  \tx \xCC\x81y \x1C\xC2\x85";
        EXPECT_EQ(tokenizer.decode(tokenizer.encode(text, false)), text);
        EXPECT_EQ(tokenizer.decode(tokenizer.encode(text, true)), text);
    }
}

TEST(Qwen4EncodeTest, TextIsItsPiecesMergedOneByOne) {
    // Repeated pieces are taken from earlier in the same call; the result must not differ from
    // merging every piece afresh.
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    // The same seeded text twice, so pieces of the second half have already been met in the first.
    const std::string text = seededMixedText(12, 30'000) + seededMixedText(12, 30'000);
    const Qwen4TextAnalysis analysis = Qwen4Tokenizer::analyse(text);
    std::vector<std::int64_t> expected;
    for (const auto& [start, end] :
         Qwen4Tokenizer::splitPieces(analysis.classes, analysis.scalars, 0, analysis.scalars.size())) {
        // Piece bounds count scalars, while substr needs bytes. The offsets must also cover the
        // position after the last scalar, because that is where the final piece ends.
        const std::size_t begin = analysis.byteOffsets[start];
        for (const std::int64_t id : tokenizer.bytePairEncode(text.substr(begin, analysis.byteOffsets[end] - begin))) {
            expected.push_back(id);
        }
    }
    EXPECT_EQ(tokenizer.encode(text, false), expected);
}

// ---- merging ----

// Learned tokens glued together, with the odd random byte between them.
std::string qwen4SeededWord(SeededRandom& random, std::uint64_t mostPieces) {
    const auto& tokens = qwen4fixture::ranks().tokens;
    const std::size_t learned = qwen4fixture::ranks().learnedCount;
    std::string word;
    // At least one piece, so the word is never empty.
    const auto pieces = 1 + random.below(mostPieces);
    for (std::uint64_t p = 0; p < pieces; ++p) {
        if (random.below(5) == 0) {
            word += static_cast<char>(random.below(256));
        } else {
            // Skips ranks 0 to 255, the single bytes, and draws from the longer learned tokens,
            // which gives the merge real pairs to join.
            word += tokens[256 + random.below(learned - 256)];
        }
    }
    return word;
}

// The reference merge works from the plain rank map, so the two results agree only if the faster
// merge picks the same pairs in the same order.
TEST(Qwen4BytePairEncodeTest, HeapAgreesWithRescanningOnSeededWords) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    SeededRandom random(23);
    for (int i = 0; i < 6000; ++i) {
        const std::string word = qwen4SeededWord(random, 6);
        ASSERT_EQ(tokenizer.bytePairEncode(word), rescanningRankMerge(qwen4fixture::rankMap(), word))
            << testing::PrintToString(word);
    }
}

// Words on both sides of the length where the merge turns from scanning to the heap.
TEST(Qwen4BytePairEncodeTest, ScanningAndHeapAgreeWithRescanningAcrossWordLengths) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    SeededRandom random(29);
    std::size_t shortWords = 0;
    std::size_t longWords = 0;
    for (int i = 0; i < 3000; ++i) {
        // Up to 24 pieces, where the test above uses 6, so that words land on both sides of the
        // length limit.
        const std::string word = qwen4SeededWord(random, 24);
        (word.size() <= bpe::Merger::longestScannedWord ? shortWords : longWords) += 1;
        ASSERT_EQ(tokenizer.bytePairEncode(word), rescanningRankMerge(qwen4fixture::rankMap(), word))
            << testing::PrintToString(word);
    }
    // Guards the test itself: if the limit or the fixture's tokens change and one side is hardly
    // reached, this fails instead of passing without testing that side.
    EXPECT_GT(shortWords, 100u);
    EXPECT_GT(longWords, 100u);
}

TEST(Qwen4BytePairEncodeTest, WholePiecesAndSingleBytes) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    const auto& tokens = qwen4fixture::ranks().tokens;
    EXPECT_EQ(tokenizer.bytePairEncode(tokens[1000]), std::vector<std::int64_t>{1000});
    // The last mergeable rank. A piece equal to a listed token gives that token's id directly.
    EXPECT_EQ(tokenizer.bytePairEncode(tokens[248043]), std::vector<std::int64_t>{248043});
    // 0xF8 never occurs in UTF-8, so this shows that the merge takes raw bytes; the check for
    // valid text belongs to encode.
    EXPECT_EQ(tokenizer.bytePairEncode("\xF8"), std::vector<std::int64_t>{0xF8});
    // Padding is reached only through its whole bytes, so text never produces it.
    for (const std::int64_t id : tokenizer.encode(seededMixedText(3, 20'000), false)) {
        EXPECT_LT(static_cast<std::size_t>(id), qwen4fixture::ranks().learnedCount);
    }
}

// A merge that searched the whole word again after each step would need time growing with the
// square of the length, which a million letters makes plain. The steady clock keeps changes of the
// system time out of the measurement, and decoding is left outside it.
TEST(Qwen4EncodeTest, LongLetterRunEncodesInBoundedTime) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    SeededRandom random(6);
    std::string letters;
    while (letters.size() < 1'000'000) letters += static_cast<char>('a' + random.below(26));
    const auto started = std::chrono::steady_clock::now();
    const auto ids = tokenizer.encode(letters, true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(tokenizer.decode(ids), letters);
}

TEST(Qwen4EncodeTest, OneTokenizerServesManyThreads) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    const std::string text = seededMixedText(40, 20'000) + "<|im_end|>";
    const auto expected = tokenizer.encode(text, true);
    // Sized before any thread starts, so the vector never reallocates and each thread writes only
    // to its own element.
    std::vector<std::vector<std::int64_t>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // The index is captured by value because the loop changes it while threads are running.
        // Repeating the call five times gives the threads more chance to overlap.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) results[t] = tokenizer.encode(text, true);
        });
    }
    // All threads must have finished before their results are read.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

// ---- decoding ----

struct Qwen4DecodeCase {
    std::string name;
    std::vector<std::int64_t> ids;
    std::string text;
};
void PrintTo(const Qwen4DecodeCase& c, std::ostream* out) { *out << c.name; }

class Qwen4DecodeTest : public testing::TestWithParam<Qwen4DecodeCase> {};

TEST_P(Qwen4DecodeTest, NeverFails) { EXPECT_EQ(qwen4fixture::tokenizer().decode(GetParam().ids), GetParam().text); }

// Bytes are joined across ids, so C3 and A9 give one character. A special or invalid id between
// them ends the run, and each side is repaired alone. In E2, 82, -5, AC the unfinished E2 82
// becomes a single replacement character, and the stray AC becomes another. INT64_MIN is included
// because it has no positive counterpart, so printing it by negating first would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4DecodeTest,
    testing::Values(
        Qwen4DecodeCase{"empty", {}, ""}, Qwen4DecodeCase{"imEnd", {248046}, "<|im_end|>"},
        Qwen4DecodeCase{"reserved", {248200}, "<|reserved_token_248200|>"},
        Qwen4DecodeCase{"pastTheVocabulary", {248320}, "<|invalid_token_248320|>"},
        Qwen4DecodeCase{"minusOne", {-1}, "<|invalid_token_-1|>"},
        Qwen4DecodeCase{"smallestId", {INT64_MIN}, "<|invalid_token_-9223372036854775808|>"},
        Qwen4DecodeCase{"halvesJoin", {0xC3, 0xA9}, "\xC3\xA9"}, Qwen4DecodeCase{"oneHalf", {0xC3}, "\xEF\xBF\xBD"},
        Qwen4DecodeCase{
            "specialBetweenHalvesKeepsThemApart", {0xC3, 248046, 0xA9}, "\xEF\xBF\xBD<|im_end|>\xEF\xBF\xBD"},
        Qwen4DecodeCase{"invalidIdFlushes", {0xE2, 0x82, -5, 0xAC}, "\xEF\xBF\xBD<|invalid_token_-5|>\xEF\xBF\xBD"}),
    [](const testing::TestParamInfo<Qwen4DecodeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
