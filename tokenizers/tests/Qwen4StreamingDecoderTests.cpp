/*
 * Pins how Qwen4 token ids turn back into text one id at a time without releasing half a
 * character. The first table checks the byte rule alone: how much of a buffer can go out now. The
 * later tests drive a decoder through pushes in id order and one closing flush, and compare the
 * result with fixed strings, with decoding the same ids in one call, or with the text that was
 * encoded. The tokenizer is a shared fixture, but each run builds its own decoder, because a
 * decoder keeps pending bytes between pushes.
 */
#include "tokenizers/qwen4/Qwen4StreamingDecoder.hpp"

#include "platform/text/Utf8Repair.hpp"
#include "tokenizers/tests/Qwen4Fixture.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace tokenizertesting;

// U+FFFD in UTF-8, the character that stands in for bytes that cannot form valid text.
const std::string replacement = "\xEF\xBF\xBD";

struct PrefixCase {
    std::string name;
    std::string bytes;
    // Bytes that can be released now. The bytes after them may still grow into a valid character,
    // so they have to wait.
    std::size_t length;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in
// place of the raw struct.
void PrintTo(const PrefixCase& c, std::ostream* out) { *out << c.name; }

class CompletePrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(CompletePrefixTest, HoldsBackOnlyAValidBeginning) {
    EXPECT_EQ(utf8CompletePrefixLength(GetParam().bytes), GetParam().length);
}

// A tail is held only while some next byte could still complete it. In "a\xED\x9F" the tail can
// become a scalar below the surrogates, so the length is 1; "a\xED\xA0" could only become a
// surrogate, so all 3 bytes are released for repair. The same split separates F4 8F (0, still
// within the last plane) from F4 90 (2, past U+10FFFF).
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletePrefixTest,
    testing::Values(PrefixCase{"empty", "", 0}, PrefixCase{"ascii", "ab", 2},
                    PrefixCase{"twoByteLeadAlone", "ab\xC2", 2}, PrefixCase{"twoByteComplete", "\xC3\xA9", 2},
                    PrefixCase{"threeByteLeadAlone", "\xE0", 0}, PrefixCase{"threeByteValidBeginning", "\xE0\xA0", 0},
                    PrefixCase{"threeByteBadSecond", "\xE0\x80", 2}, PrefixCase{"threeByteComplete", "\xE2\x82\xAC", 3},
                    PrefixCase{"surrogateRangeRefused", "a\xED\xA0", 3}, PrefixCase{"belowSurrogates", "a\xED\x9F", 1},
                    PrefixCase{"fourByteTwoOfFour", "a\xF0\x9F", 1},
                    PrefixCase{"fourByteThreeOfFour", "a\xF0\x9F\x98", 1},
                    PrefixCase{"fourByteOverlong", "\xF0\x8F", 2}, PrefixCase{"pastTheLastScalar", "\xF4\x90", 2},
                    PrefixCase{"lastPlane", "\xF4\x8F", 0}, PrefixCase{"leadF5", "\xF5", 1},
                    PrefixCase{"overlongLeadC1", "\xC1", 1}, PrefixCase{"loneContinuation", "\x80", 1},
                    PrefixCase{"twoContinuations", "\x80\x80", 2}, PrefixCase{"threeContinuations", "\x80\x80\x80", 3},
                    PrefixCase{"fourContinuationsLookBackThree", "\x80\x80\x80\x80", 4},
                    PrefixCase{"leadThenContinuationsPastItsLength", "\xC3\xA9\xA9", 3}),
    [](const testing::TestParamInfo<PrefixCase>& info) { return info.param.name; });

struct StreamCase {
    std::string name;
    std::vector<std::int64_t> ids;
    std::vector<std::string> pushes;  // what each push returns
    std::string flushed;
};
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class Qwen4StreamingTest : public testing::TestWithParam<StreamCase> {};

// Comparing the pushes one by one checks when text appears as well as what it is. For ids E0, 80
// the first push returns nothing, as E0 may begin a character; 80 rules that out, so the second
// push returns two replacement characters and flush has nothing left.
TEST_P(Qwen4StreamingTest, EmitsCompleteCharactersOnly) {
    Qwen4StreamingDecoder decoder(qwen4fixture::tokenizer());
    std::vector<std::string> pushes;
    for (const std::int64_t id : GetParam().ids) pushes.push_back(decoder.push(id));
    EXPECT_EQ(pushes, GetParam().pushes);
    EXPECT_EQ(decoder.flush(), GetParam().flushed);
    EXPECT_TRUE(decoder.pending().empty());
}

// In the seeded vocabulary a single byte b has the id b.
INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4StreamingTest,
    testing::Values(
        StreamCase{"threeByteCharacterOneBytePerId", {0xE2, 0x82, 0xAC}, {"", "", "\xE2\x82\xAC"}, ""},
        StreamCase{"fourByteCharacterOneBytePerId", {0xF0, 0x9F, 0x98, 0x80}, {"", "", "", "\xF0\x9F\x98\x80"}, ""},
        StreamCase{"flushAfterTheFirstOfThree", {0xE2}, {""}, replacement},
        StreamCase{"leadThenByteOutsideItsRange", {0xE0, 0x80}, {"", replacement + replacement}, ""},
        StreamCase{"leadF5AtOnce", {0xF5}, {replacement}, ""}, StreamCase{"asciiAtOnce", {'h', 'i'}, {"h", "i"}, ""},
        StreamCase{"specialText", {248046}, {"<|im_end|>"}, ""},
        StreamCase{"invalidIdFlushesPending", {0xE2, -1}, {"", replacement + "<|invalid_token_-1|>"}, ""},
        StreamCase{"pastTheVocabulary", {'a', 248320}, {"a", "<|invalid_token_248320|>"}, ""}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(Qwen4StreamingTest, PushesAndFlushEqualDecodeOnSeededIds) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    const auto learned = static_cast<std::uint64_t>(qwen4fixture::ranks().learnedCount);
    SeededRandom random(99);
    for (int sequence = 0; sequence < 3000; ++sequence) {
        std::vector<std::int64_t> ids;
        // Lengths run from 0 to 23, so an empty sequence is covered too.
        const auto length = random.below(24);
        for (std::uint64_t i = 0; i < length; ++i) {
            switch (random.below(8)) {
                case 0:  // special or out of range
                    // Gives 248040 to 248329: the last four mergeable ranks, the special ids and
                    // ten ids past the vocabulary. About one time in nine the subtraction shifts
                    // this to -1 to 288, which brings in a negative id.
                    ids.push_back(static_cast<std::int64_t>(248040 + random.below(290)) -
                                  (random.below(9) == 0 ? 248041 : 0));
                    break;
                case 1:
                case 2:
                case 3:  // any single byte, so sequences break and join
                    ids.push_back(static_cast<std::int64_t>(random.below(256)));
                    break;
                default:  // a learned token
                    ids.push_back(static_cast<std::int64_t>(random.below(learned)));
                    break;
            }
        }
        Qwen4StreamingDecoder decoder(tokenizer);
        std::string streamed;
        for (const std::int64_t id : ids) {
            const std::string piece = decoder.push(id);
            // Never half a character: every push is well-formed text on its own.
            ASSERT_EQ(repairedUtf8(piece), piece);
            streamed += piece;
        }
        streamed += decoder.flush();
        // The split into pushes must not change the text, even where broken bytes are replaced.
        // The ids are printed on failure so that a sequence can be replayed alone.
        ASSERT_EQ(streamed, tokenizer.decode(ids)) << testing::PrintToString(ids);
    }
}

TEST(Qwen4StreamingTest, EncodedTextStreamsBackWhole) {
    const Qwen4Tokenizer& tokenizer = qwen4fixture::tokenizer();
    const std::string text = seededMixedText(8, 8'000);
    Qwen4StreamingDecoder decoder(tokenizer);
    std::string streamed;
    for (const std::int64_t id : tokenizer.encode(text, false)) streamed += decoder.push(id);
    // Valid text ends on a whole character, so after the last id nothing may be left waiting.
    EXPECT_TRUE(decoder.flush().empty());
    EXPECT_EQ(streamed, text);
}

}  // namespace
}  // namespace corvane
