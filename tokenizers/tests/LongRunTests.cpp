// Long runs of white space through the DeepSeek and K3 encoders: a run of any length is split
// into the pieces cut by hand, and encoded (never refused) into the ids of those pieces encoded
// one by one, worked out by hand. The vocabulary merges nothing inside a run, so a run of
// millions of characters costs little to merge, but it merges the last character of a run with
// the word after it and a line feed with a word, so the ids show where a run ends.
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/split/WindowedSplit.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {
namespace {

using namespace tokenizertesting;

struct LongRunCase {
    std::string name;
    std::string unit;         // repeated to make the run
    std::size_t unitScalars;  // characters in one unit
    std::size_t characters;   // in the run
};
void PrintTo(const LongRunCase& c, std::ostream* out) { *out << c.name; }

std::string runOf(const LongRunCase& c) {
    std::string run;
    run.reserve(c.unit.size() * (c.characters / c.unitScalars));
    for (std::size_t i = 0; i < c.characters / c.unitScalars; ++i) run += c.unit;
    return run;
}

// "a", the run, "b" cut by hand: a run that ends in a line break is one piece; any other gives
// its last character to the word after it.
std::vector<std::string> piecesByHand(const std::string& run) {
    const char last = run.back();
    if (last == '\n' || last == '\r') return {"a", run, "b"};
    std::size_t lastStart = run.size() - 1;
    while ((static_cast<unsigned char>(run[lastStart]) & 0xC0) == 0x80) --lastStart;
    return {"a", run.substr(0, lastStart), run.substr(lastStart) + "b"};
}

const std::vector<LongRunCase>& longRunKinds() {
    static const std::vector<LongRunCase> kinds{
        {"spaces", " ", 1, 0},
        {"lineFeeds", "\n", 1, 0},
        {"spaceLineFeedPairs", " \n", 2, 0},
        {"tabs", "\t", 1, 0},
        {"ideographicSpaces", "\xE3\x80\x80", 1, 0},
        {"mixedWithoutLineBreak", " \t\xE3\x80\x80\xC2\xA0", 4, 0},
        {"mixedEndingInLineBreak", " \t\xE3\x80\x80\r\n", 5, 0},
    };
    return kinds;
}

LongRunCase sized(LongRunCase c, std::size_t characters) {
    c.characters = characters;
    c.name += characters == 300'000 ? "300k" : "3m";
    return c;
}

// Every kind at 300,000 and 3,000,000 characters.
std::vector<LongRunCase> longRunSplitCases() {
    std::vector<LongRunCase> cases;
    for (const std::size_t characters : {std::size_t{300'000}, std::size_t{3'000'000}}) {
        for (const LongRunCase& kind : longRunKinds()) cases.push_back(sized(kind, characters));
    }
    return cases;
}

// Every kind at 300,000 characters, and at 3,000,000 the runs whose last character goes with the
// next word (merging millions of parts costs seconds, so not every kind is merged at that size).
std::vector<LongRunCase> longRunEncodeCases() {
    std::vector<LongRunCase> cases;
    for (const LongRunCase& kind : longRunKinds()) cases.push_back(sized(kind, 300'000));
    for (const LongRunCase& kind : longRunKinds()) {
        if (kind.name == "spaces" || kind.name == "mixedWithoutLineBreak") cases.push_back(sized(kind, 3'000'000));
    }
    return cases;
}

// The bytes that the rules of the long-run vocabulary join with a "b" after them: the last byte
// of every white-space character of the runs, and a line feed.
constexpr std::string_view longRunRuleBytes = " \t\x80\xA0\n";

// The 256 single bytes (id = byte) and, as rules with ids from 256 on, each of longRunRuleBytes
// with "b".
ByteLevelBpe longRunVocabulary() {
    ByteLevelBpe bpe;
    for (int b = 0; b < 256; ++b) bpe.tokens.emplace_back(1, static_cast<char>(b));
    for (const char last : longRunRuleBytes) {
        bpe.merges.emplace_back(static_cast<unsigned char>(last), 'b');
        bpe.tokens.push_back(std::string(1, last) + "b");
    }
    return bpe;
}

// The ids of pieces encoded one by one with the long-run vocabulary, worked out by hand: every
// byte its own id, but a piece that ends in a rule's byte and "b" ends in that rule's token.
std::vector<std::int64_t> idsByHand(const std::vector<std::string>& pieces) {
    std::vector<std::int64_t> ids;
    for (const std::string& piece : pieces) {
        std::size_t merged = std::string_view::npos;
        if (piece.size() >= 2 && piece.back() == 'b') merged = longRunRuleBytes.find(piece[piece.size() - 2]);
        const std::size_t single = merged == std::string_view::npos ? piece.size() : piece.size() - 2;
        for (std::size_t i = 0; i < single; ++i) ids.push_back(static_cast<unsigned char>(piece[i]));
        if (merged != std::string_view::npos) ids.push_back(256 + static_cast<std::int64_t>(merged));
    }
    return ids;
}

// The pieces the split gives, as text.
std::vector<std::string> longRunSplitPieces(const std::vector<std::string>& patterns, const std::string& text) {
    class Collecting final : public SplitPieceSink {
    public:
        explicit Collecting(const SplitText& text) : text_(text), cursor_(text) {}
        void take(UnitRange piece, bool) override {
            const std::size_t begin = cursor_.byteOffset(piece.begin);
            pieces.emplace_back(text_.utf8().substr(begin, cursor_.byteOffset(piece.end) - begin));
        }
        std::vector<std::string> pieces;

    private:
        const SplitText& text_;
        ByteOffsetCursor cursor_;
    };
    std::vector<SplitPattern> compiled;
    for (const std::string& pattern : patterns) compiled.push_back(SplitPattern::compile(pattern));
    const SplitText prepared(text);
    Collecting sink(prepared);
    WindowedSplit split(compiled, prepared);
    split.run(sink);
    return sink.pieces;
}

class LongRunSplitTest : public testing::TestWithParam<LongRunCase> {};

TEST_P(LongRunSplitTest, SplitsTheRunIntoItsPiecesByHand) {
    const std::string run = runOf(GetParam());
    const std::string text = "a" + run + "b";
    const std::vector<std::string> pieces = piecesByHand(run);
    EXPECT_EQ(longRunSplitPieces(deepSeekShapedSplitPatterns(), text), pieces);
    EXPECT_EQ(longRunSplitPieces({TikTokenVocabulary::splitPattern()}, text), pieces);
}

INSTANTIATE_TEST_SUITE_P(Runs, LongRunSplitTest, testing::ValuesIn(longRunSplitCases()),
                         [](const testing::TestParamInfo<LongRunCase>& info) { return info.param.name; });

class LongRunEncodeTest : public testing::TestWithParam<LongRunCase> {
protected:
    static void SetUpTestSuite() {
        const ByteLevelBpe bpe = longRunVocabulary();
        deepSeek_ = new DeepSeekV4Vocabulary(tokenizerJson(
            bpe, deepSeekControlTokens(static_cast<std::int64_t>(bpe.tokens.size())), deepSeekShapedSplitPatterns()));
        k3_ = new TikTokenVocabulary(tiktokenModel(bpe));
    }
    static void TearDownTestSuite() {
        delete deepSeek_;
        delete k3_;
        deepSeek_ = nullptr;
        k3_ = nullptr;
    }
    static inline DeepSeekV4Vocabulary* deepSeek_ = nullptr;
    static inline TikTokenVocabulary* k3_ = nullptr;
};

TEST_P(LongRunEncodeTest, DeepSeekEncodesTheRunAsItsPiecesByHand) {
    const std::string run = runOf(GetParam());
    const std::string text = "a" + run + "b";
    const std::vector<std::int64_t> ids = deepSeek_->encode(text);
    EXPECT_EQ(ids, idsByHand(piecesByHand(run)));
    EXPECT_EQ(deepSeek_->decode(ids), text);
}

TEST_P(LongRunEncodeTest, K3EncodesTheRunAsItsPiecesByHand) {
    const std::string run = runOf(GetParam());
    const std::string text = "a" + run + "b";
    const std::vector<std::int64_t> ids = k3_->encodeOrdinary(text);
    EXPECT_EQ(ids, idsByHand(piecesByHand(run)));
    EXPECT_EQ(k3_->decode(ids), text);
}

INSTANTIATE_TEST_SUITE_P(Runs, LongRunEncodeTest, testing::ValuesIn(longRunEncodeCases()),
                         [](const testing::TestParamInfo<LongRunCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
