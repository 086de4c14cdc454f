/*
 * Checks the memory prices of long prompts and long replies against sums that can be redone by
 * hand. Attention sums are compared with position-by-position loops; prefill and decode prices are
 * then rebuilt from differences of the index and step figures on either side of the thresholds at
 * 512 prompt tokens, position 575 and reply token 64. Configurations are altered copies of one
 * small fixture, so a test changes just the fields it is about. The last test passes arguments
 * that pricing must refuse and compares the full refusal text.
 */
#include "deepseek-v4/runner/DeepSeekV4LengthTransient.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "deepseek-v4/runner/tests/V4ConfigFixture.hpp"

namespace corvane {
namespace {

namespace LT = DeepSeekV4LengthTransient;
using v4runnertest::outcomeOf;
using v4runnertest::smallConfig;

using v4runnertest::maxInt;

// The sum adds p / ratio, rounded down, for p from 1 to the position count. For 10 positions at
// ratio 4, positions 4 to 7 add 1 each and 8 to 10 add 2 each: 4 + 6 = 10. Ratio 0 means no
// blocks, not a division by zero.
TEST(DeepSeekV4LengthTransient, AttentionRowSumMatchesItsDefinition) {
    EXPECT_EQ(LT::attentionRowSum(10, 4), 10u);
    EXPECT_EQ(LT::attentionRowSum(3, 4), 0u);
    EXPECT_EQ(LT::attentionRowSum(1000, 0), 0u);
    for (const std::int64_t ratio : {1, 3, 4, 7, 128}) {
        std::uint64_t brute = 0;
        for (std::int64_t p = 1; p <= 700; ++p) {
            brute += static_cast<std::uint64_t>(p / ratio);
            ASSERT_EQ(LT::attentionRowSum(p, ratio), brute) << "ratio " << ratio << ", positions " << p;
        }
    }
}

TEST(DeepSeekV4LengthTransient, AttendedKeysCountTheWindowAndTheSelectedBlocks) {
    const DeepSeekV4Config config = smallConfig();  // window 128, top-k 512
    // Inside the window position p attends p keys: 100 * 101 / 2 = 5,050. Past it each position
    // attends 128, so 200 positions give 8,256 + 72 * 128 = 17,472.
    EXPECT_EQ(LT::attendedKeyCount(config, 0, 100), 5'050u);
    EXPECT_EQ(LT::attendedKeyCount(config, 0, 200), 17'472u);
    // Ratio 4 adds the blocks completed so far: 4 * (0 + ... + 49) = 4,900 up to position 199,
    // then 50 at position 200. Fifty blocks stay under the top-k of 512, so the cap plays no part
    // here.
    EXPECT_EQ(LT::attendedKeyCount(config, 4, 200), 17'472u + 4'950u);
    EXPECT_EQ(LT::attendedKeyCount(config, 0, -5), 0u);

    // Against a position-by-position count with a small top-k, so that the cap takes effect.
    DeepSeekV4Config capped = config;
    capped.slidingWindow = 5;
    capped.indexTopK = 3;
    for (const std::int64_t ratio : {0, 4, 128}) {
        std::uint64_t brute = 0;
        for (std::int64_t p = 1; p <= 600; ++p) {
            const std::int64_t blocks = ratio == 0 ? 0 : p / ratio;
            // Top-k caps ratio 4 alone. With a cap of 3, ratio 4 stops growing at position 12,
            // while ratio 128 reaches 4 blocks at position 512 and must count them all, so 600
            // positions tell the two rules apart.
            brute += static_cast<std::uint64_t>(std::min<std::int64_t>(p, 5) +
                                                (ratio == 4 ? std::min<std::int64_t>(blocks, 3) : blocks));
            ASSERT_EQ(LT::attendedKeyCount(capped, ratio, p), brute) << "ratio " << ratio << ", positions " << p;
        }
    }
}

TEST(DeepSeekV4LengthTransient, PromptsUpTo512TokensCostNothingAndTheNextTokenCostsOneTokenAndTheIndexGrowth) {
    const DeepSeekV4Config config = smallConfig();
    EXPECT_EQ(LT::prefillBytes(config, 512), 0u);
    EXPECT_EQ(LT::prefillAttentionBound(config, 512), 0u);
    EXPECT_EQ(LT::bytes(config, 512, 64), 0u);

    std::uint64_t growth = 0;
    for (const std::int64_t ratio : {0, 4, 128}) {
        // The largest growth among the ratios is charged, not their sum. The subtraction is
        // unsigned, so it relies on a longer prompt never having smaller index arrays.
        growth =
            std::max(growth, LT::prefillIndexBytes(config, ratio, 513) - LT::prefillIndexBytes(config, ratio, 512));
    }
    // With zero growth the next equality would hold even if the index arrays were left out of the
    // price.
    ASSERT_GT(growth, 0u);
    EXPECT_EQ(LT::prefillBytes(config, 513), static_cast<std::uint64_t>(LT::perTokenPrefillBytes(config)) + growth);
    EXPECT_GT(LT::prefillAttentionBound(config, 513), 0u);
}

TEST(DeepSeekV4LengthTransient, DecodeGrowsPast575PositionsAndPays2048BytesPerTokenAfterThe64th) {
    const DeepSeekV4Config config = smallConfig();
    EXPECT_EQ(LT::decodeBytes(config, 500, 76), 12 * 2048u);  // last position 575: the tail alone
    std::uint64_t oneStep = 0;
    for (const std::int64_t ratio : {0, 4, 128}) {
        oneStep = std::max(oneStep, LT::decodeStepBytes(config, ratio, 576) - LT::decodeStepBytes(config, ratio, 575));
    }
    ASSERT_GT(oneStep, 0u);
    // One more reply token moves the last position to 500 + 77 - 1 = 576 and the tail to 77 - 64 =
    // 13 tokens, so both parts of the price rise together.
    EXPECT_EQ(LT::decodeBytes(config, 500, 77), oneStep + 13 * 2048u);
    EXPECT_EQ(LT::decodeBytes(config, 10, 64), 0u);
    EXPECT_EQ(LT::decodeBytes(config, 10, 65), 2'048u);
    EXPECT_EQ(LT::bytes(config, 10, 65), 2'048u);
}

TEST(DeepSeekV4LengthTransient, OneSharedRatioPricesAsThatRatioAlone) {
    for (const std::int64_t ratio : {0, 4, 128}) {
        DeepSeekV4Config config = smallConfig();
        config.compressionRatios = {ratio, ratio, ratio};
        const std::uint64_t growth =
            LT::prefillIndexBytes(config, ratio, 900) - LT::prefillIndexBytes(config, ratio, 512);
        EXPECT_EQ(LT::prefillBytes(config, 900),
                  static_cast<std::uint64_t>(LT::perTokenPrefillBytes(config)) * 388 + growth)
            << ratio;
        // The bound counts keys from the first position, not from the 513th. At ratio 0 that is
        // 8,256 + 772 * 128 = 107,072 keys, times 1,024.
        EXPECT_EQ(LT::prefillAttentionBound(config, 900),
                  LT::product({2, 4, 32, 4}) * LT::attendedKeyCount(config, ratio, 900))
            << ratio;
    }
}

TEST(DeepSeekV4LengthTransient, ConfigurationsWithoutASharedExpertArePricedAsOne) {
    DeepSeekV4Config none = smallConfig();
    none.sharedExpertCount = 0;
    EXPECT_EQ(LT::perTokenPrefillBytes(none), LT::perTokenPrefillBytes(smallConfig()));
    DeepSeekV4Config two = smallConfig();
    two.sharedExpertCount = 2;
    // A second shared expert adds 3 * 32 * 4 = 384 bytes per token, so the count does matter above
    // one.
    EXPECT_EQ(LT::perTokenPrefillBytes(two) - LT::perTokenPrefillBytes(smallConfig()), 3 * 32 * 4);
}

struct TransientRefusalCase {
    const char* name;
    std::function<std::uint64_t()> compute;
    std::string expected;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture. Each call starts from a
// fresh fixture, and no change carries over to another case.
DeepSeekV4Config changedConfig(void (*change)(DeepSeekV4Config&)) {
    DeepSeekV4Config config = smallConfig();
    change(config);
    return config;
}

TEST(DeepSeekV4LengthTransient, RefusalsNameTheirRule) {
    const DeepSeekV4Config config = smallConfig();
    const TransientRefusalCase cases[] = {
        {"no prompt", [&] { return LT::bytes(config, 0, 5); },
         "the length transient needs a prompt and a reply of at least one token"},
        {"no reply", [&] { return LT::bytes(config, 5, 0); },
         "the length transient needs a prompt and a reply of at least one token"},
        {"a negative ratio",
         [] {
             // 513 tokens is the shortest prompt with a price; at 512 the result is zero.
             return LT::prefillBytes(changedConfig([](DeepSeekV4Config& c) { c.compressionRatios = {0, -4, 4}; }), 513);
         },
         "compression ratio -4 is negative"},
        {"a ratio list shorter than the layers",
         [] { return LT::prefillBytes(changedConfig([](DeepSeekV4Config& c) { c.numberOfLayers = 4; }), 513); },
         "layer 3 is outside 0..<4"},
        {"positions beyond Int", [&] { return LT::decodeBytes(config, maxInt, 2); },
         "the request's positions overflow Int"},
        {"a negative dimension",
         [] {
             return static_cast<std::uint64_t>(
                 LT::perTokenPrefillBytes(changedConfig([](DeepSeekV4Config& c) { c.hiddenSize = -1; })));
         },
         "a length-transient dimension is negative or unrepresentable"},
        {"an unrepresentable dimension",
         [] { return LT::attendedKeyCount(changedConfig([](DeepSeekV4Config& c) { c.indexTopK = maxInt; }), 4, 100); },
         "a length-transient dimension is negative or unrepresentable"},
        {"an overflowing product",
         [] {
             return static_cast<std::uint64_t>(LT::perTokenPrefillBytes(changedConfig([](DeepSeekV4Config& c) {
                 c.hiddenSize = std::int64_t{1} << 62;
                 c.hyperConnectionMultiplicity = 1;
             })));
         },
         "the length transient exceeds UInt64.max"},
        {"a per-token sum beyond Int",
         [] {
             // Here the products still fit in 64 bits but their sum passes 2^63 - 1, which has its
             // own refusal text. The case above, at 2^62, fails earlier: a factor of 4 already
             // makes 2^64.
             return static_cast<std::uint64_t>(LT::perTokenPrefillBytes(changedConfig([](DeepSeekV4Config& c) {
                 c.hiddenSize = std::int64_t{1} << 58;
                 c.hyperConnectionMultiplicity = 1;
                 c.expertsPerToken = 1;
             })));
         },
         "the per-token prefill transient overflows Int"},
        {"a row sum beyond 64 bits", [] { return LT::attentionRowSum(maxInt, 1); },
         "the attention row sum overflows UInt64"},
        {"index arrays of 2^62 keys",
         [] {
             return LT::prefillIndexBytes(
                 changedConfig([](DeepSeekV4Config& c) { c.slidingWindow = std::int64_t{1} << 31; }), 0,
                 std::int64_t{1} << 32);
         },
         "the prefill index arrays overflow UInt64"},
        {"an attention bound beyond 64 bits",
         [] {
             // Heads times head dimension is 2^56, and 600 positions attend at least 8,256 + 472 *
             // 128 = 68,672 keys, so the product passes 2^64 although each factor fits.
             return LT::prefillAttentionBound(changedConfig([](DeepSeekV4Config& c) {
                                                  c.numberOfAttentionHeads = std::int64_t{1} << 28;
                                                  c.attentionHeadDimension = std::int64_t{1} << 28;
                                              }),
                                              600);
         },
         "the prefill attention bound exceeds UInt64.max"},
    };
    for (const TransientRefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf(c.compute), c.expected);
    }
}

}  // namespace
}  // namespace corvane
