// The pass transient estimate: the worked example (peak 124,404), the terms that vanish or change
// with the pass size, compression, continuation, the window units and Engram, the JSON record, and
// refusals of negative sizes and of counts beyond 64 bits.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "deepseek-v41/schedule/DeepSeekV41PassTransient.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {
namespace {

// h 8, m 2, s 1, q 4, H 2, d 4, one output group of rank 4, one index head of 4, W 4, top-k 2,
// 4 experts, 2 per token, I 8, two blocks of ratios 0 and 4, no Engram.
DeepSeekV41Config example() {
    DeepSeekV41Config c;
    c.hiddenSize = 8;
    c.hyperConnectionMultiplicity = 2;
    c.hyperConnectionSinkhornIterations = 1;
    c.queryLowRank = 4;
    c.numberOfAttentionHeads = 2;
    c.attentionHeadDimension = 4;
    c.outputGroups = 1;
    c.outputLowRank = 4;
    c.indexHeadCount = 1;
    c.indexHeadDimension = 4;
    c.slidingWindow = 4;
    c.indexTopK = 2;
    c.routedExpertCount = 4;
    c.expertsPerToken = 2;
    c.expertIntermediateSize = 8;
    c.numberOfLayers = 2;
    // One ratio per layer; 0 leaves a block uncompressed. With a context of 8, the ratio of 4
    // gives 8 / 4 = 2 keys.
    c.compressionRatios = {0, 4};
    // These sizes have no effect while no layer is listed as an Engram block; the variations below
    // rely on that.
    c.engramHeadCount = 2;
    c.engramHeadDimension = 64;
    c.engramMaximumNGramSize = 3;
    return c;
}

TEST(V41PassTransient, TheWorkedExample) {
    const DeepSeekV41PassTransient e = DeepSeekV41PassTransient::estimate(example(), 1, 8, false);
    // The fields are in declaration order, starting with tokens, context and keys. The zero is the
    // Engram term, and the last value, 354, is the host memory.
    const DeepSeekV41PassTransient expected{1, 8, 2, 40, 56, 672, 448, 948, 84, 7'752, 115'664, 0, 288, 354};
    EXPECT_EQ(e, expected);
    // The attention phase is its projections plus the larger of index scoring (84) and sparse
    // attention (7,752), not both.
    EXPECT_EQ(e.attentionBytes(), 948u + 7'752u);
    // The stream's 40 bytes plus the two largest phases: 40 + 115,664 for feed-forward + 8,700 for
    // attention.
    EXPECT_EQ(e.peakBytes(), 124'404u);
    EXPECT_EQ(e.totalBytes(), 124'404u + 354u);
}

TEST(V41PassTransient, NoTokensLeaveOnlyTheTermsThatDoNotScaleWithThePass) {
    // A negative token count is treated like zero here, while a negative context is refused, as
    // the last test shows.
    for (const std::int64_t tokens : {0, -3}) {
        const DeepSeekV41PassTransient e = DeepSeekV41PassTransient::estimate(example(), tokens, 8, false);
        EXPECT_EQ(e.keys, 2) << "keys still follow the context";
        EXPECT_EQ(e.streamBytes, 0u);
        EXPECT_EQ(e.embeddingBytes, 0u);
        EXPECT_EQ(e.mixBytes, 0u);
        EXPECT_EQ(e.expandBytes, 0u);
        EXPECT_EQ(e.attentionProjectionBytes, 0u);
        EXPECT_EQ(e.indexScoreBytes, 4u * 4 * 2);
        // 2·d·K, and one window unit of 64·(4d + 8N + 16H) + 16·H·d.
        EXPECT_EQ(e.sparseAttentionBytes, 2u * 4 * 2 + 64u * (16 + 64 + 32) + 16u * 2 * 4);
        // 256 · 448 = 114,688 bytes, nearly all of the 115,664 that the worked example has for one
        // token, so shrinking the pass barely lowers this term.
        EXPECT_EQ(e.feedForwardBytes, 256u * (80 + 368));
        // The same 288 as for one token: the head does not grow with the pass.
        EXPECT_EQ(e.headBytes, 288u);
        EXPECT_EQ(e.hostBytes, 12u * 2);
    }
}

// One change to the example and the check of its effect. Continuing is a separate flag because it
// is an argument of the estimate and not part of the config.
struct Variation {
    const char* name;
    std::function<void(DeepSeekV41Config&)> change;
    bool continues;
    std::function<void(const DeepSeekV41PassTransient& base, const DeepSeekV41PassTransient& changed)> check;
};

TEST(V41PassTransient, EachInputMovesOnlyItsTerms) {
    const DeepSeekV41PassTransient base = DeepSeekV41PassTransient::estimate(example(), 3, 8, false);
    const std::vector<Variation> cases{
        {"every block uncompressed",
         [](DeepSeekV41Config& c) {
             c.compressionRatios = {0, 0};
         },
         false,
         [](const auto&, const auto& e) {
             // Without a compressed block there are no keys, and so nothing to score.
             EXPECT_EQ(e.keys, 0);
             EXPECT_EQ(e.indexScoreBytes, 0u);
         }},
        {"continuing adds the carried window", [](DeepSeekV41Config&) {}, true,
         [](const auto& b, const auto& e) {
             DeepSeekV41PassTransient expected = b;
             // Comparing the whole record proves that the 32 extra bytes are the only difference.
             expected.sparseAttentionBytes += 2 * 4 * 4;
             EXPECT_EQ(e, expected);
         }},
        {"window and top-k of 64 count one unit", [](DeepSeekV41Config& c) { c.slidingWindow = 62; }, false,
         [](const auto& b, const auto& e) { EXPECT_EQ(e.sparseAttentionBytes, b.sparseAttentionBytes); }},
        {"65 count two", [](DeepSeekV41Config& c) { c.slidingWindow = 63; }, false,
         [](const auto& b, const auto& e) {
             // The window and top-k are added and rounded up to units of 64: 62 + 2 fills one
             // unit, 63 + 2 = 65 opens a second, which costs 7,168 + 128 = 7,296 bytes more.
             EXPECT_EQ(e.sparseAttentionBytes, b.sparseAttentionBytes + 64u * (16 + 64 + 32) + 16u * 2 * 4);
         }},
        {"Engram sizes without Engram blocks", [](DeepSeekV41Config& c) { c.engramHeadCount = 99; }, false,
         [](const auto& b, const auto& e) { EXPECT_EQ(e, b); }},
        {"two Engram blocks",
         [](DeepSeekV41Config& c) {
             c.engramLayerIDs = {0, 1};
         },
         false,
         [](const auto& b, const auto& e) {
             // T·(21·Eh·Ed·Ng + 10·h + 32·h·m + 16·m) and T·(8·B·Eh·Ng + 2·Eh·Ng·Ed) on the host.
             EXPECT_EQ(e.engramBytes, 3u * (21 * 2 * 64 * 2 + 80 + 512 + 32));
             // Ng is 2 here, one less than the maximum n-gram size of 3. The host grows by 3 · (64
             // + 512) = 1,728 bytes, and only the first product has the number of Engram blocks as
             // a factor.
             EXPECT_EQ(e.hostBytes, b.hostBytes + 3u * (8 * 2 * 2 * 2 + 2 * 2 * 2 * 64));
         }},
    };
    for (const Variation& v : cases) {
        SCOPED_TRACE(v.name);
        // Every variation starts from a new example, so changes do not add up across cases.
        DeepSeekV41Config config = example();
        v.change(config);
        v.check(base, DeepSeekV41PassTransient::estimate(config, 3, 8, v.continues));
    }
}

TEST(V41PassTransient, ThePeakAddsTheTwoLargestPhasesEvenWhenEqual) {
    // The fields are set by hand, so this tests the sums alone, apart from the estimate's
    // formulas.
    DeepSeekV41PassTransient e;
    e.streamBytes = 1;
    e.mixBytes = 50;
    e.expandBytes = 50;
    e.headBytes = 50;
    e.attentionProjectionBytes = 10;
    e.indexScoreBytes = 30;
    e.sparseAttentionBytes = 20;
    EXPECT_EQ(e.attentionBytes(), 40u);
    // The stream's 1 plus 50 + 50. Three phases tie at 50; a tie must count twice, where dropping
    // equal values would give 50 + 40 instead.
    EXPECT_EQ(e.peakBytes(), 101u);
    e.hostBytes = 7;
    EXPECT_EQ(e.totalBytes(), 108u);
}

TEST(V41PassTransient, JSONHasEveryFieldAndRequiresEveryField) {
    const DeepSeekV41PassTransient e = DeepSeekV41PassTransient::estimate(example(), 5, 40, true);
    const nlohmann::json j = e;
    // Pins the number of fields, so one added to or lost from the record has to be changed here
    // too.
    EXPECT_EQ(j.size(), 14u);
    EXPECT_EQ(j.at("sparseAttentionBytes").get<std::uint64_t>(), e.sparseAttentionBytes);
    EXPECT_EQ(j.get<DeepSeekV41PassTransient>(), e);
    for (const auto& item : j.items()) {
        // Each round removes one key from a complete copy. A reader that filled in a default for
        // it would not throw and would fail here.
        nlohmann::json missing = j;
        missing.erase(item.key());
        EXPECT_THROW((void)missing.get<DeepSeekV41PassTransient>(), nlohmann::json::exception) << item.key();
    }
}

TEST(V41PassTransient, RefusesNegativeSizesAndCountsBeyond64Bits) {
    const auto refusal = [](const DeepSeekV41Config& config, std::int64_t tokens, std::int64_t context) {
        try {
            (void)DeepSeekV41PassTransient::estimate(config, tokens, context, false);
        } catch (const DeepSeekV41Error& error) {
            return error.message();
        }
        // A missing refusal becomes a plain text mismatch in the comparisons below.
        return std::string("no refusal");
    };
    DeepSeekV41Config negative = example();
    negative.hiddenSize = -8;
    EXPECT_EQ(refusal(negative, 1, 8), "the pass transient estimate needs a non-negative hidden size; got -8");
    // Both arguments are negative, yet only the context is named, because a negative token count
    // is no error.
    EXPECT_EQ(refusal(example(), -5, -1), "the pass transient estimate needs a non-negative context; got -1");
    DeepSeekV41Config huge = example();
    // The size itself fits in 64 bits; it is the products built from it that overflow, and they
    // must be refused instead of wrapping round.
    huge.hiddenSize = std::numeric_limits<std::int64_t>::max() / 2;
    EXPECT_EQ(refusal(huge, 1, 8), "the pass transient estimate does not fit in 64 bits");
    EXPECT_EQ(refusal(example(), std::numeric_limits<std::int64_t>::max(), 8),
              "the pass transient estimate does not fit in 64 bits");
}

}  // namespace
}  // namespace corvane
