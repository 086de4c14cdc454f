// The pass transient estimate against values worked out independently for a small configuration
// (selecting and non-selecting passes, one token, a context raised to the pass, an odd rotary width
// without PLE, one token over streamed experts, a vocabulary whose logits outweigh every layer),
// saturation beyond 64 bits, and the JSON form.
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "qwen4/operators/Qwen4SparseAttentionPasses.hpp"
#include "qwen4/state/Qwen4PassTransient.hpp"

namespace corvane {
namespace {

Qwen4Config smallConfig() {
    Qwen4Config c;
    c.hiddenSize = 64;
    c.hyperConnectionCount = 2;
    c.hyperConnectionLowRank = 4;
    c.linearKeyHeadCount = 2;
    c.linearValueHeadCount = 4;
    c.linearKeyHeadDimension = 16;
    c.linearValueHeadDimension = 16;
    c.linearConvolutionKernel = 4;
    c.attentionHeadCount = 4;
    c.keyValueHeadCount = 2;
    c.attentionHeadDimension = 32;
    c.partialRotaryFactor = 0.5;
    c.ropeTheta = 10000;
    c.rmsNormEpsilon = 1e-6f;
    c.indexerHeadCount = 2;
    c.indexerKeyValueHeadCount = 1;
    c.indexerHeadDimension = 32;
    c.indexerCompressRatio = 4;
    c.indexerBudget = 8;
    c.routedExpertCount = 8;
    c.expertsPerToken = 2;
    c.expertIntermediateSize = 32;
    c.sharedExpertIntermediateSize = 64;
    c.pleLayerIDs = {0};
    c.pleEmbedDimension = 64;
    c.pleConvolutionKernel = 3;
    c.ngramSize = 3;
    c.vocabularySize = 4096;
    return c;
}

// The odd rotary width (round(0.25 x 10) = 3) forms no sparse-attention geometry; no PLE layer.
Qwen4Config oddRotaryWithoutPLE() {
    auto c = smallConfig();
    c.attentionHeadDimension = 10;
    c.partialRotaryFactor = 0.25;
    c.pleLayerIDs.clear();
    c.pleEmbedDimension = 512;
    return c;
}

Qwen4Config wideVocabulary() {
    auto c = smallConfig();
    c.vocabularySize = 262144;
    return c;
}

struct EstimateCase {
    const char* name;
    Qwen4Config config;
    std::int64_t tokens, context, activationBytes;
    bool residentExperts;
    std::int64_t scoreBytes;
    Qwen4PassTransient expected;
    std::uint64_t peak;
    std::uint64_t rowReadBytesPerToken = 0;
};

class Qwen4PassTransientEstimate : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(Qwen4PassTransientEstimate, MatchesTheWorkedValues) {
    const auto& c = GetParam();
    const auto estimate = Qwen4PassTransient::estimate(c.config, c.tokens, c.context, c.activationBytes,
                                                       c.residentExperts, c.scoreBytes, c.rowReadBytesPerToken);
    EXPECT_EQ(estimate, c.expected);
    EXPECT_EQ(estimate.peakBytes(), c.peak);
    EXPECT_EQ(estimate.gatedDeltaNetPhaseBytes(),
              c.expected.mixerBytes + c.expected.gatedDeltaNetBytes + c.expected.updateBytes);
    EXPECT_EQ(estimate.headPhaseBytes(), c.expected.mixerBytes + c.expected.headBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Qwen4PassTransientEstimate,
    ::testing::Values(
        // 5 tokens at 20 positions: positions 11 on select (Nsel = 5), streamed experts.
        EstimateCase{"selecting",
                     smallConfig(),
                     5,
                     20,
                     2,
                     false,
                     1 << 20,
                     {5, 20, 1280, 3200, 16900, 2560, 267712, 75500, 147112, 51456, 57344, 16384},
                     288452},
        // The same pass whose tokens each read 100,000 bytes of rows: held twice (pages and
        // the rows copied out) in the embedding, the PLE block and, still in the heap, the
        // head, which then is the largest phase.
        EstimateCase{"selectingWithRowReads",
                     smallConfig(),
                     5,
                     20,
                     2,
                     false,
                     1 << 20,
                     {5, 20, 1280, 1003200, 16900, 2560, 267712, 75500, 147112, 1051456, 1057344, 16384},
                     1075524,
                     100000},
        // One token, resident experts, a 64 MiB score budget: the context is raised to 1.
        EstimateCase{"oneTokenResident",
                     smallConfig(),
                     1,
                     0,
                     4,
                     true,
                     64 << 20,
                     {1, 1, 512, 1024, 4456, 1024, 215776, 14787, 5520, 16128, 65536, 16384},
                     221768},
        EstimateCase{"contextRaisedToThePass",
                     smallConfig(),
                     30,
                     10,
                     2,
                     false,
                     4096,
                     {30, 30, 7680, 19200, 101400, 15360, 611712, 360832, 227312, 301056, 57344, 16384},
                     736152},
        // 8 positions lie within what the budget covers without selection.
        EstimateCase{"noSelection",
                     smallConfig(),
                     3,
                     8,
                     2,
                     true,
                     4096,
                     {3, 8, 768, 1920, 10140, 1536, 240192, 39816, 10008, 31488, 57344, 16384},
                     252636},
        // No score or cache term; PLE bytes 0 while its width still bounds the largest array.
        EstimateCase{"oddRotaryWithoutPLE",
                     oddRotaryWithoutPLE(),
                     4,
                     16,
                     2,
                     false,
                     1000,
                     {4, 16, 1024, 2560, 13520, 2048, 253952, 11200, 143904, 0, 57344, 16384},
                     270544},
        // One token over streamed experts: its K experts are applied one row each, not in a
        // chunk of 256 rows.
        EstimateCase{"oneTokenStreamed",
                     smallConfig(),
                     1,
                     4,
                     2,
                     false,
                     64 << 20,
                     {1, 4, 256, 640, 3380, 512, 212672, 14028, 4232, 11520, 57344, 16384},
                     216820},
        // A vocabulary wide enough that the head's logits are the pass's largest phase.
        EstimateCase{"wideVocabulary",
                     wideVocabulary(),
                     1,
                     4,
                     2,
                     true,
                     64 << 20,
                     {1, 4, 256, 640, 3380, 512, 212672, 14028, 3336, 11520, 3670016, 1048576},
                     3673652}),
    [](const auto& info) { return std::string(info.param.name); });

// The attention's scores are priced at the chunk the attention forms, not at the bound: a pass whose
// whole score block fits the bound costs the same under any larger bound, and for every context the
// pass can end at (up to the planned one) the chunk the attention cuts stays within the estimate's
// largest array.
struct ScoreCase {
    const char* name;
    std::int64_t tokens, context, bound;
};

class Qwen4PassTransientScores : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(Qwen4PassTransientScores, FollowTheChunkTheAttentionForms) {
    const ScoreCase& c = GetParam();
    const Qwen4Config config = smallConfig();
    const auto heads = config.attentionHeadCount;
    const auto estimate = Qwen4PassTransient::estimate(config, c.tokens, c.context, 2, false, c.bound);
    if (4 * heads * c.context * c.tokens <= c.bound) {
        EXPECT_EQ(Qwen4PassTransient::estimate(config, c.tokens, c.context, 2, false, c.bound * 64), estimate);
    }
    for (std::int64_t end = c.tokens; end <= c.context; ++end) {
        const std::int64_t rows = Qwen4SparseAttention::chunkRows(heads, end, c.tokens, c.bound);
        ASSERT_LE(static_cast<std::uint64_t>(4 * heads * end * rows), estimate.largestArrayBytes)
            << "ending at " << end;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Qwen4PassTransientScores,
                         ::testing::Values(ScoreCase{"wholeBlockWithinTheBound", 16, 64, 1 << 20},
                                           ScoreCase{"chunkedByTheBound", 64, 512, 16000},
                                           // 16,000 / 16 = 1,000: one row of 500 positions takes two
                                           // rows per chunk, one of 501 only one.
                                           ScoreCase{"rowsThatDoNotDivideTheBound", 8, 501, 16000},
                                           ScoreCase{"oneRowPastTheBound", 4, 300, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the attention refuses the configuration's geometry (so no model of it opens, and the plan
// prices no attention cache), the estimate prices no attention scores or cache either: the refused
// configurations below differ from the small one only in fields nothing else in the estimate reads.
TEST(Qwen4PassTransient, RefusedAttentionGeometriesPriceNoScores) {
    struct Case {
        const char* name;
        void (*change)(Qwen4Config&);
    };
    const Case cases[] = {
        {"a budget that is not a multiple of the ratio", [](Qwen4Config& c) { c.indexerBudget = 6; }},
        {"a rope theta of one", [](Qwen4Config& c) { c.ropeTheta = 1; }},
        {"a compress ratio wider than an array axis",
         [](Qwen4Config& c) { c.indexerCompressRatio = c.indexerBudget = std::int64_t{1} << 31; }},
    };
    ASSERT_TRUE(Qwen4SparseAttentionGeometry::sizedBy(smallConfig()));
    const auto formed = Qwen4PassTransient::estimate(smallConfig(), 8, 64, 2, false, 1 << 20);
    std::optional<Qwen4PassTransient> firstRefused;
    for (const Case& c : cases) {
        Qwen4Config config = smallConfig();
        c.change(config);
        ASSERT_FALSE(Qwen4SparseAttentionGeometry::sizedBy(config)) << c.name;
        const auto refused = Qwen4PassTransient::estimate(config, 8, 64, 2, false, 1 << 20);
        EXPECT_LT(refused.sparseAttentionBytes, formed.sparseAttentionBytes) << c.name;
        if (firstRefused) {
            EXPECT_EQ(refused, *firstRefused) << c.name;
        } else {
            firstRefused = refused;
        }
    }
}

TEST(Qwen4PassTransient, TermsBeyondSixtyFourBitsSaturateAndNeverFit) {
    auto config = smallConfig();
    config.hiddenSize = std::int64_t{1} << 40;
    const auto estimate = Qwen4PassTransient::estimate(config, std::int64_t{1} << 30, 1, 2, false, 4096);
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(estimate.streamBytes, most);
    EXPECT_EQ(estimate.mixerBytes, most);
    EXPECT_EQ(estimate.peakBytes(), most);
    EXPECT_EQ(estimate.feedForwardPhaseBytes(), most);
    // A term that comes out negative (no valid pass has one) never fits either.
    const auto negative = Qwen4PassTransient::estimate(smallConfig(), -1, 0, 2, false, 4096);
    EXPECT_EQ(negative.streamBytes, most);
    EXPECT_EQ(negative.peakBytes(), most);
}

TEST(Qwen4PassTransient, JSONRoundTripsEveryField) {
    auto estimate = Qwen4PassTransient::estimate(smallConfig(), 5, 20, 2, false, 1 << 20);
    estimate.pleBytes = std::numeric_limits<std::uint64_t>::max();
    const nlohmann::json json = estimate;
    EXPECT_EQ(json.size(), 12u);
    for (const char* key :
         {"tokens", "context", "streamBytes", "embeddingBytes", "mixerBytes", "updateBytes", "gatedDeltaNetBytes",
          "sparseAttentionBytes", "feedForwardBytes", "pleBytes", "headBytes", "largestArrayBytes"}) {
        EXPECT_TRUE(json.contains(key)) << key;
    }
    EXPECT_EQ(nlohmann::json::parse(json.dump()).get<Qwen4PassTransient>(), estimate);
    nlohmann::json negative = json;
    negative["pleBytes"] = -1;
    EXPECT_THROW((void)negative.get<Qwen4PassTransient>(), StrictReadError);
}

}  // namespace
}  // namespace corvane
