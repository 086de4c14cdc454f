/*
 * Checks a byte-pair vocabulary from reading its rank file through merging and encoding to
 * decoding. Many tests build a rank file in memory that starts with the 256 single bytes, so the
 * id of a byte is its value, added tokens start at 256, and the control ids follow the last rank.
 * Refusals go through one helper that compares the whole error. Larger tests train a vocabulary on
 * seeded text and compare with a slower merge, a round trip or a second run.
 */
#include "tokenizers/k3/TikTokenVocabulary.hpp"

#include "model-config/k3/TinyK3Error.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/RescanningMerge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane {

// Has to stand in the namespace of the type, not in the unnamed one below: GoogleTest finds it by
// argument-dependent lookup, which does not look through to unnamed namespaces.
void PrintTo(const TinyK3Error& e, std::ostream* out) { *out << e.what(); }

namespace {

using namespace tokenizertesting;

// The 256 single bytes and then `extra`, as a rank file.
std::string rankFile(const std::vector<std::string>& extra) {
    ByteLevelBpe bpe;
    // Ascending order makes rank and byte value equal, which lets the tables below write 'a' or
    // 0xC3 as an expected id. The count-and-character constructor keeps byte 0 as a real one-byte
    // string.
    for (int b = 0; b < 256; ++b) bpe.tokens.emplace_back(1, static_cast<char>(b));
    for (const auto& token : extra) bpe.tokens.push_back(token);
    return tiktokenModel(bpe);
}

// Runs the call and passes only if it throws a TinyK3Error equal to the tokenizer error with this
// message. Callers leave out the "tokenizer: " prefix, which what() adds. An exception of another
// type is not caught here and fails the test in GoogleTest.
template <typename Call>
void expectTikTokenError(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const TinyK3Error& e) {
        EXPECT_EQ(e, TinyK3Error::tokenizer(message));
        EXPECT_EQ(std::string(e.what()), "tokenizer: " + message);
    }
}

// ---- reading the rank file ----

struct RankFileCase {
    std::string name;
    std::string data;
    std::string message;
};
void PrintTo(const RankFileCase& c, std::ostream* out) { *out << c.name; }

class RankFileRefusalTest : public testing::TestWithParam<RankFileCase> {};

TEST_P(RankFileRefusalTest, RefusesAtTheFirstBadLine) {
    // The constructor itself must throw, so no vocabulary object ever exists for a refused file.
    expectTikTokenError([&] { TikTokenVocabulary vocabulary(GetParam().data); }, GetParam().message);
}

// Empty lines are skipped, so a file of line feeds counts as empty. A "\r\n" does not end a line,
// so that row's message quotes the whole data as one line. "0x0" and the twenty-digit rank, which
// is beyond 64 bits, fail as numbers; "-1" does parse and is refused only because rank 0 was due.
INSTANTIATE_TEST_SUITE_P(
    Cases, RankFileRefusalTest,
    testing::Values(RankFileCase{"notUtf8", "YQ== 0\n\xFF\n", "tiktoken.model is not valid UTF-8"},
                    RankFileCase{"onlyEmptyLines", "\n\n\n", "tiktoken.model is empty"},
                    RankFileCase{"nothingAtAll", "", "tiktoken.model is empty"},
                    RankFileCase{"carriageReturnLineEndsAreOneLine", "YQ== 0\r\nYg== 1\r\n",
                                 "malformed tiktoken.model line: 'YQ== 0\r\nYg== 1\r\n'"},
                    RankFileCase{"trailingSpace", "YQ== 0\nYg== 1 \n", "malformed tiktoken.model line: 'Yg== 1 '"},
                    RankFileCase{"twoSpaces", "YQ==  0\n", "malformed tiktoken.model line: 'YQ==  0'"},
                    RankFileCase{"oneField", "YQ==\n", "malformed tiktoken.model line: 'YQ=='"},
                    RankFileCase{"onlySpaces", "   \n", "malformed tiktoken.model line: '   '"},
                    RankFileCase{"rankNotDecimal", "YQ== 0x0\n", "malformed tiktoken.model line: 'YQ== 0x0'"},
                    RankFileCase{"rankOverflows", "YQ== 99999999999999999999\n",
                                 "malformed tiktoken.model line: 'YQ== 99999999999999999999'"},
                    RankFileCase{"base64Unpadded", "YQ 0\n", "malformed tiktoken.model line: 'YQ 0'"},
                    RankFileCase{"base64OutsideAlphabet", "Y-== 0\n", "malformed tiktoken.model line: 'Y-== 0'"},
                    RankFileCase{"thirdLineSkipsARank", "YQ== 0\nYg== 1\nYw== 3\n",
                                 "tiktoken.model ranks are not contiguous: expected 2, got 3"},
                    RankFileCase{"negativeRank", "YQ== -1\n",
                                 "tiktoken.model ranks are not contiguous: expected 0, got -1"}),
    [](const testing::TestParamInfo<RankFileCase>& info) { return info.param.name; });

TEST(RankFileTest, AcceptsLeadingSpacesSignsAndLaterDuplicatesWin) {
    // "YQ==" is "a"; it is listed twice, and the later rank is the one encoding finds.
    const TikTokenVocabulary vocabulary("  YQ== +0\nYg== 1\nYQ== 2\n");
    // The count goes by lines, not by distinct strings: three lines give 3 although "a" is there
    // twice. The 256 control ids come on top, 259 in all.
    EXPECT_EQ(vocabulary.baseTokenCount(), 3);
    EXPECT_EQ(vocabulary.vocabularySize(), 3 + 256);
    EXPECT_EQ(vocabulary.bytePairEncode("a"), std::vector<std::int64_t>{2});
    // Only the way from bytes to rank is overwritten by the duplicate; the earlier id still
    // decodes to its bytes.
    EXPECT_EQ(vocabulary.bytes(0), "a");
    // Id 3 is the first control id here, and control ids have no byte string.
    EXPECT_EQ(vocabulary.bytes(3), std::nullopt);
    EXPECT_TRUE(vocabulary.isSplitterAvailable());
}

// ---- merging ----

struct PieceCase {
    std::string name;
    std::vector<std::string> extra;  // ranks 256 on
    std::string piece;
    // Expected ids: values below 256 are single bytes, 256 + i is extra[i].
    std::vector<std::int64_t> ids;
};
void PrintTo(const PieceCase& c, std::ostream* out) { *out << c.name; }

class BytePairEncodeTest : public testing::TestWithParam<PieceCase> {};

TEST_P(BytePairEncodeTest, MergesByRank) {
    const TikTokenVocabulary vocabulary(rankFile(GetParam().extra));
    EXPECT_EQ(vocabulary.bytePairEncode(GetParam().piece), GetParam().ids);
}

// In "chains" cd is 256, ab 257 and abcd 258: "abcdab" first joins cd, then both ab, then the
// first ab with cd, which leaves 258, 257. "abc" has no ranked pair inside it, so merging alone
// could not reach 256; the piece is looked up whole first. The multi-byte row shows that merging
// works on bytes, as the lone 0xC3 keeps its own id.
INSTANTIATE_TEST_SUITE_P(Cases, BytePairEncodeTest,
                         testing::Values(PieceCase{"equalRanksLeftmostFirst", {"aa"}, "aaa", {256, 'a'}},
                                         PieceCase{"lowerRankFirst", {"ab", "ba"}, "aba", {256, 'a'}},
                                         PieceCase{"wholePieceFirst", {"abc"}, "abc", {256}},
                                         PieceCase{"chains", {"cd", "ab", "abcd"}, "abcdab", {258, 257}},
                                         PieceCase{"multiByteCharacter", {"\xC3\xA9"}, "\xC3\xA9\xC3", {256, 0xC3}}),
                         [](const testing::TestParamInfo<PieceCase>& info) { return info.param.name; });

TEST(BytePairEncodeTest, MissingBytesAreNamed) {
    const TikTokenVocabulary vocabulary("aA== 0\naWk= 1\n");  // "h" and "ii"
    expectTikTokenError([&] { vocabulary.bytePairEncode("\x0f"); }, "byte 0xf is not in the vocabulary");
    // An empty piece is refused as well and is reported as byte 0x0.
    expectTikTokenError([&] { vocabulary.bytePairEncode(""); }, "byte 0x0 is not in the vocabulary");
    // "i" alone has no rank, yet this succeeds: the two bytes are merged to "ii" before ranks are
    // looked up, so only what is left after merging has to be in the vocabulary.
    EXPECT_EQ(vocabulary.bytePairEncode("hii"), (std::vector<std::int64_t>{0, 1}));
    // Merged parts always have a rank, so only a lone byte can be missing after merging.
    expectTikTokenError([&] { vocabulary.bytePairEncode("hx"); }, "merged piece [120] is not in the vocabulary");
}

// Compares the vocabulary's merge with a plain one that rescans the parts. The words to encode
// come from another seed and may hold "g", which the training words lack, so they include byte
// pairs that training did not see.
TEST(BytePairEncodeTest, HeapAgreesWithRescanningOnSeededWords) {
    std::map<std::string, std::int64_t> counts;
    for (const auto& word : seededWords(21, 3000, "abcdef")) counts[word] += 1;
    const ByteLevelBpe bpe = trainByteLevelBpe(counts, 150);
    const TikTokenVocabulary vocabulary(tiktokenModel(bpe));
    std::unordered_map<std::string, std::int64_t> ranks;
    // A token's position is its rank, as in the rank file made from the same list; both sides must
    // number alike or the ids could not be compared.
    for (std::size_t i = 0; i < bpe.tokens.size(); ++i) ranks[bpe.tokens[i]] = static_cast<std::int64_t>(i);
    for (const auto& word : seededWords(22, 4000, "abcdefg")) {
        // ASSERT stops at the first word that differs instead of reporting thousands.
        ASSERT_EQ(vocabulary.bytePairEncode(word), rescanningRankMerge(ranks, word)) << word;
    }
}

// ---- encoding text ----

TEST(EncodeOrdinaryTest, RefusesControlTokenMarkers) {
    const TikTokenVocabulary vocabulary(rankFile({}));
    // Builds the full expected message for one marker. The range 256 to 511 is written out, so it
    // holds only for a vocabulary with exactly 256 ranks. The literal is broken before "511"
    // because the hex escape would otherwise take in those digits.
    const auto message = [](const std::string& marker) {
        return "text contains the control-token marker '" + marker +
               "', and this encoder implements only the mergeable ranks \xE2\x80\x94 ids 256\xE2\x80\x93" +
               "511 have no byte string and cannot be produced by merging. Encoding it would silently return the "
               "marker's literal bytes instead. Build the id list with the reference tokenizer, or splice the "
               "control id in around encoded pieces.";
    };
    for (const std::string marker : {"<|open|>", "<|media_pad|>", "<|reserved_token_300|>"}) {
        expectTikTokenError([&] { vocabulary.encodeOrdinary("say " + marker + " now"); }, message(marker));
    }
    // The stray "<|" must not hide the marker after it, nor become part of the marker that is
    // named.
    expectTikTokenError([&] { vocabulary.encodeOrdinary("a <| b <|sep|>"); }, message("<|sep|>"));
}

TEST(EncodeOrdinaryTest, OtherBracketedTextIsOrdinary) {
    const TikTokenVocabulary vocabulary(rankFile({}));
    // The near misses are an opening without its end, a reserved name without digits and one with
    // a letter after them. <osagent_mode> does name a control token, but it lacks the <| |> form
    // and so encodes as plain bytes.
    for (const std::string text :
         {"f <| g |> h", "<|", "x <|reserved_token_|> <|reserved_token_1a|>", "[BOS] <osagent_mode> [EOT]", "<|open"}) {
        const auto ids = vocabulary.encodeOrdinary(text);
        EXPECT_EQ(vocabulary.decode(ids), text);
    }
}

TEST(EncodeOrdinaryTest, EmptyTextAndBadBytes) {
    const TikTokenVocabulary vocabulary(rankFile({}));
    EXPECT_TRUE(vocabulary.encodeOrdinary("").empty());
    // 0xC0 cannot occur in valid UTF-8, so the text is refused before any piece is encoded.
    expectTikTokenError([&] { vocabulary.encodeOrdinary("\xC0\xAF"); }, "text is not valid UTF-8");
}

TEST(EncodeOrdinaryTest, DecodeOfEncodeGivesTheTextBack) {
    const TikTokenVocabulary vocabulary(tiktokenModel(trainOnMixedText(4, 40'000, 300)));
    for (std::uint64_t seed = 30; seed < 36; ++seed) {
        // The fixed tail makes sure that each seed also covers contractions in both cases, "\r\n",
        // mixed white space and a combining mark right after a space.
        const std::string text = seededMixedText(seed, 4'000) + "I'LL don't\r\n\n  \tx \xCC\x81y";
        EXPECT_EQ(vocabulary.decode(vocabulary.encodeOrdinary(text)), text);
    }
}

// Each text is 1,048,576 characters with no white space, so pieces may be very long, and a merge
// that rescanned the piece after every step would take quadratic time.
TEST(EncodeOrdinaryTest, LongRunsEncodeInBoundedTime) {
    const TikTokenVocabulary vocabulary(tiktokenModel(trainOnMixedText(4, 40'000, 300)));
    SeededRandom random(6);
    std::string letters;
    while (letters.size() < (1u << 20)) letters += static_cast<char>('a' + random.below(26));
    std::string blob;
    static constexpr std::string_view base64Alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (blob.size() < (1u << 20)) blob += base64Alphabet[random.below(64)];
    for (const std::string* text : {&letters, &blob}) {
        // The steady clock does not jump when the system time is set. The limit is checked after
        // the call returns, so it reports slow encoding but does not cut it short.
        const auto started = std::chrono::steady_clock::now();
        const auto ids = vocabulary.encodeOrdinary(*text);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(vocabulary.decode(ids), *text);
    }
}

TEST(EncodeOrdinaryTest, OneVocabularyServesManyThreads) {
    const TikTokenVocabulary vocabulary(tiktokenModel(trainOnMixedText(4, 20'000, 200)));
    const std::string text = seededMixedText(40, 20'000);
    const auto expected = vocabulary.encodeOrdinary(text);
    // Sized before the threads start, so that each one writes its own element and the vector is
    // not reallocated meanwhile.
    std::vector<std::vector<std::int64_t>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // t is captured by value because the loop changes it while threads run; the rest is shared
        // by reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) results[t] = vocabulary.encodeOrdinary(text);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

// ---- decoding ----

struct NameCase {
    std::string name;
    std::vector<std::int64_t> ids;
    std::string text;
};
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class TikTokenDecodeTest : public testing::TestWithParam<NameCase> {};

TEST_P(TikTokenDecodeTest, NeverFails) {
    const TikTokenVocabulary vocabulary(rankFile({}));  // B = 256
    EXPECT_EQ(vocabulary.decode(GetParam().ids), GetParam().text);
}

// With 256 ranks, control ids run from 256 to 511, so 512 is the first id past them. Bytes of
// neighbouring tokens are gathered before they are read as UTF-8: 0xC3 and 0xA9 join into one
// character, but a control token between them ends the run and each half becomes U+FFFD. The
// smallest id has no positive counterpart in 64 bits, so its text cannot be made by negating it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TikTokenDecodeTest,
    testing::Values(
        NameCase{"empty", {}, ""}, NameCase{"startHeader", {256 + 6}, "[start_header_id]"},
        NameCase{"reservedSlotNamesTheFullId", {256 + 8}, "<|reserved_token_264|>"},
        NameCase{"minusOne", {-1}, "<|invalid_token_-1|>"}, NameCase{"pastTheSlots", {512}, "<|invalid_token_512|>"},
        NameCase{"smallestId", {INT64_MIN}, "<|invalid_token_-9223372036854775808|>"},
        NameCase{"halvesJoin", {0xC3, 0xA9}, "\xC3\xA9"}, NameCase{"oneHalf", {0xC3}, "\xEF\xBF\xBD"},
        NameCase{"controlFlushesBetweenHalves", {0xC3, 256 + 2, 0xA9}, "\xEF\xBF\xBD<|end_of_msg|>\xEF\xBF\xBD"}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(TikTokenDecodeTest, TokenNamesAndControlIds) {
    const TikTokenVocabulary vocabulary(rankFile({}));
    // Id 0 is valid for decoding, but it is a byte token and has no control name.
    EXPECT_EQ(vocabulary.tokenName(0), "<|invalid_token_0|>");
    EXPECT_EQ(vocabulary.tokenName(256 + 255), "[PAD]");
    EXPECT_EQ(vocabulary.tokenName(256 + 65), "<osagent_mode>");
    // close is slot 4: 256 + 4 = 260. Slot 8 has no special token, which is why decoding id 264
    // above gives a reserved name.
    EXPECT_EQ(vocabulary.controlTokenID(K3SpecialToken::close), 260);
    EXPECT_EQ(k3SpecialToken(8), std::nullopt);
}

}  // namespace
}  // namespace corvane
