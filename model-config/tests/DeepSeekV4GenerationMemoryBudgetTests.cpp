/*
 * Checks the byte counts that the budget assigns to generation state, per layer, in total and for
 * the largest layer, along with its refusals. Prompt and requested tokens give a position limit,
 * that limit and a layer's ratio give the layer's bytes, and the layers are then summed or
 * compared. Configs are filled in directly, without the loader, so the tests can use ratios and
 * sizes that loading would refuse. Overflow cases use powers of two so that the limit can be
 * checked by hand.
 */
#include "model-config/deepseek/DeepSeekV4GenerationMemoryBudget.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-config/tests/ConfigTestSupport.hpp"

namespace corvane {
namespace {

namespace Budget = DeepSeekV4GenerationMemoryBudget;

// Window 16 x head 32, index head 16, layers of ratio 0, 4 and 128, 4096 positions.
DeepSeekV4Config budgetConfig() {
    // Sets the fields that these tests depend on and leaves the others at their defaults. It
    // returns a new value, so a test can change its copy freely.
    DeepSeekV4Config c;
    c.numberOfLayers = 3;
    c.slidingWindow = 16;
    c.attentionHeadDimension = 32;
    c.indexHeadDimension = 16;
    c.compressionRatios = {0, 4, 128, 7};  // the entry past the layers is never looked at
    c.maximumPositionCount = 4096;
    return c;
}

// Per layer: ratio 0 holds 4*16*32 = 2048 bytes; ratio 4 adds 192 per four positions plus
// 128*(32+16) = 6144 of compressor state; ratio 128 adds 128 per 128 positions plus 1024*32.
std::uint64_t ratioFourLayer(std::int64_t positions) { return 2048 + 192 * (positions / 4) + 6144; }
// Integer division drops an unfinished group: 127 positions give 2048 + 0 + 32768 = 34816 bytes,
// 128 positions give 34944.
std::uint64_t ratio128Layer(std::int64_t positions) { return 2048 + 128 * (positions / 128) + 32768; }

struct SizeCase {
    std::string name;
    std::int64_t prompt;
    std::int64_t requested;
};
std::ostream& operator<<(std::ostream& out, const SizeCase& c) { return out << c.name; }

class GenerationBudgetSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(GenerationBudgetSizes, EveryLayerCountsItsWindowCachesAndStates) {
    const DeepSeekV4Config c = budgetConfig();
    const auto [name, prompt, requested] = GetParam();
    // The last output token takes up no position, hence the minus one: 100 + 28 - 1 = 127, and
    // 4000 + 97 - 1 = 4096, exactly the limit.
    const std::int64_t positions = prompt + requested - 1;
    EXPECT_EQ(Budget::positionLimit(c, prompt, requested), positions);
    EXPECT_EQ(Budget::layerBytes(c, positions, 0), 2048u);
    EXPECT_EQ(Budget::layerBytes(c, positions, 1), ratioFourLayer(positions));
    EXPECT_EQ(Budget::layerBytes(c, positions, 2), ratio128Layer(positions));
    EXPECT_EQ(Budget::totalBytes(c, prompt, requested), 2048u + ratioFourLayer(positions) + ratio128Layer(positions));
    // Which layer is largest depends on the length. At 1 position ratio 128 leads with 34816 bytes
    // against 8192; at 4096 positions ratio 4 leads with 204800 against 38912.
    EXPECT_EQ(Budget::largestLayerBytes(c, prompt, requested),
              std::max(ratioFourLayer(positions), ratio128Layer(positions)));
}

// The pairs straddle the points where a cache gains a row: 3 and 4 positions for ratio 4, 127 and
// 128 for ratio 128.
INSTANTIATE_TEST_SUITE_P(Positions, GenerationBudgetSizes,
                         ::testing::Values(SizeCase{"OnePositionHoldsNoCacheRows", 1, 1},
                                           SizeCase{"ThreePositions", 2, 2}, SizeCase{"FourPositions", 3, 2},
                                           SizeCase{"Positions127", 100, 28}, SizeCase{"Positions128", 100, 29},
                                           SizeCase{"AtTheLimit", 4000, 97}),
                         [](const auto& info) { return info.param.name; });

TEST(GenerationBudget, RowBoundariesAddOneRowOfEachCache) {
    const DeepSeekV4Config c = budgetConfig();
    // Subtracting neighbouring lengths cancels the window and compressor state, leaving one row of
    // 32 four-byte values. Ratio 4 gains a second row, 16 wide, for its index cache.
    EXPECT_EQ(Budget::layerBytes(c, 128, 2) - Budget::layerBytes(c, 127, 2), 4u * 32);
    EXPECT_EQ(Budget::layerBytes(c, 4, 1) - Budget::layerBytes(c, 3, 1), 4u * 32 + 4u * 16);
    EXPECT_EQ(Budget::layerBytes(c, 1, 1), 2048u + 6144u);
}

// Holds the whole call, since the refusals come from different budget functions and some need a
// changed config first.
struct GenerationBudgetRefusalCase {
    std::string name;
    std::function<void()> call;
    DeepSeekV4Error expected;
};
std::ostream& operator<<(std::ostream& out, const GenerationBudgetRefusalCase& c) { return out << c.name; }

class GenerationBudgetRefusals : public ::testing::TestWithParam<GenerationBudgetRefusalCase> {};

TEST_P(GenerationBudgetRefusals, RefusesWithItsText) { expectThrowsEqual(GetParam().expected, GetParam().call); }

DeepSeekV4Error generationBudgetConfiguration(std::string message) {
    return DeepSeekV4Error::configuration(std::move(message));
}

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
const char* const positionText = "prompt and response position limit is not representable by the verified config";

// 4000 + 98 - 1 is 4097, one past the 4096 positions. In the overflow case the sum would be
// int64Max + 1, so it must be refused without relying on a wrapped result. Zero for both counts
// pins that the prompt is checked first.
const GenerationBudgetRefusalCase generationBudgetRefusalCases[] = {
    {"NoPromptToken", [] { Budget::totalBytes(budgetConfig(), 0, 5); },
     generationBudgetConfiguration("generation memory requires at least one prompt token")},
    {"NoRequestedTokenEvenWithALongPrompt", [] { Budget::largestLayerBytes(budgetConfig(), 4000, 0); },
     generationBudgetConfiguration("generation memory requires at least one requested output token")},
    {"PromptCheckedBeforeRequested", [] { Budget::positionLimit(budgetConfig(), 0, 0); },
     generationBudgetConfiguration("generation memory requires at least one prompt token")},
    {"OnePastThePositionCount", [] { Budget::totalBytes(budgetConfig(), 4000, 98); },
     generationBudgetConfiguration(positionText)},
    {"SameRefusalForTheLargestLayer", [] { Budget::largestLayerBytes(budgetConfig(), 4000, 98); },
     generationBudgetConfiguration(positionText)},
    {"PositionSumOverflows", [] { Budget::positionLimit(budgetConfig(), int64Max, 2); },
     generationBudgetConfiguration(positionText)},
    {"LayerPositionsZero", [] { Budget::layerBytes(budgetConfig(), 0, 0); },
     generationBudgetConfiguration("V4 layer state position limit is outside the verified config")},
    {"LayerOutsideTheModel", [] { Budget::layerBytes(budgetConfig(), 10, 3); },
     generationBudgetConfiguration("layer 3 is outside 0..<3")},
    {"UnsupportedRatio",
     [] {
         DeepSeekV4Config c = budgetConfig();
         // Reachable because the config is filled in by hand; the loader accepts only 0, 4 and
         // 128.
         c.compressionRatios[1] = 2;
         Budget::layerBytes(c, 10, 1);
     },
     DeepSeekV4Error::unsupportedArchitecture("layer 1 uses unsupported compression ratio 2")},
    {"NegativeDimension",
     [] {
         Budget::tensorBytes({3, -1}, "some term");
     },
     generationBudgetConfiguration("some term has a negative or unrepresentable dimension")},
    {"ProductOverflows",
     [] {
         // The element count 2^63 still fits in 64 unsigned bits; at four bytes each it becomes
         // 2^65, so the element size has to be part of the overflow check.
         Budget::tensorBytes({1ll << 32, 1ll << 31}, "some term");
     },
     generationBudgetConfiguration("some term exceeds UInt64.max")},
    {"WindowTermOverflows",
     [] {
         DeepSeekV4Config c = budgetConfig();
         c.slidingWindow = 1ll << 32;
         c.attentionHeadDimension = 1ll << 31;
         Budget::layerBytes(c, 1, 0);
     },
     generationBudgetConfiguration("V4 circular attention window exceeds UInt64.max")},
    {"LayerSumOverflows",
     [] {
         // Each term fits by itself, but 2^63 + 2^63 is 2^64, one more than the maximum. The cache
         // has 2^37 / 128 = 2^30 rows, and the position count is raised so that 2^37 passes the
         // range check first.
         DeepSeekV4Config c = budgetConfig();
         c.slidingWindow = 1ll << 30;
         c.attentionHeadDimension = 1ll << 31;  // window term 2^63
         c.maximumPositionCount = int64Max;
         Budget::layerBytes(c, 1ll << 37, 2);  // cache term 4 * 2^30 * 2^31 = 2^63
     },
     generationBudgetConfiguration("ratio-128 compressed KV cache total exceeds UInt64.max")},
    {"TotalOverflows",
     [] {
         // Four layers of 2^62 bytes reach 2^64, while three would still fit. Ratio 0 keeps cache
         // and compressor bytes out of the sum.
         DeepSeekV4Config c = budgetConfig();
         c.numberOfLayers = 4;
         c.compressionRatios = {0, 0, 0, 0};
         c.slidingWindow = 1ll << 30;
         c.attentionHeadDimension = 1ll << 30;  // 2^62 per layer
         Budget::totalBytes(c, 1, 1);
     },
     generationBudgetConfiguration("V4 layer states total exceeds UInt64.max")},
    {"LargestNeedsALayer",
     [] {
         // A maximum over no layers does not exist, so this is refused, while the total for the
         // same config is simply 0.
         DeepSeekV4Config c = budgetConfig();
         c.numberOfLayers = 0;
         Budget::largestLayerBytes(c, 1, 1);
     },
     generationBudgetConfiguration("generation memory requires at least one model layer")},
};

INSTANTIATE_TEST_SUITE_P(Rules, GenerationBudgetRefusals, ::testing::ValuesIn(generationBudgetRefusalCases),
                         [](const auto& info) { return info.param.name; });

// An empty shape is a scalar: the product of no dimensions is 1, times four bytes. A zero
// dimension is valid and gives 0 bytes; only negative ones are refused.
TEST(GenerationBudget, TensorBytesOfEmptyAndZeroShapes) {
    EXPECT_EQ(Budget::tensorBytes({}, "scalar"), 4u);
    EXPECT_EQ(Budget::tensorBytes({5, 0, 3}, "empty"), 0u);
}

TEST(GenerationBudget, NoLayersSumToZero) {
    DeepSeekV4Config c = budgetConfig();
    c.numberOfLayers = 0;
    EXPECT_EQ(Budget::totalBytes(c, 1, 1), 0u);
}

}  // namespace
}  // namespace corvane
