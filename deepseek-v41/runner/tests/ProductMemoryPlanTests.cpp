// The V4.1 product memory plan: the generation state and context transient worked by hand, the
// live routed-gather operands, padding to the policy minimum, a short budget, the prefill pass
// search, the expert slab ladder, the JSON record and the refusal texts.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "deepseek-v41/runner/tests/V41PlanFixture.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {
namespace {

using namespace DeepSeekV41ProductMemoryBudget;
using v41plantest::passTransient;
using v41plantest::smallConfig;

// Used in two opposite ways: as a declared budget it leaves a plan unconstrained, so the plan
// reveals its own requirement, and as the size of a term it forces the 64-bit overflows in the
// refusal cases.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// Turns a throwing call into its message so that a test can compare the exact text. Another
// exception type is not caught and fails the test by itself. A call that returns normally gives
// "no refusal", which matches no expected text, so a rule that stops refusing shows as a string
// mismatch.
template <typename F>
std::string refusal(F&& f) {
    try {
        f();
    } catch (const DeepSeekV41Error& error) {
        return error.message();
    }
    return "no refusal";
}

PlanArguments arguments(std::uint64_t budget, std::int64_t prompt, std::int64_t reply) {
    PlanArguments a;
    a.declaredBudgetBytes = budget;
    a.promptTokens = prompt;
    a.newTokens = reply;
    return a;
}

// Positions are prompt + reply - 1, as the last generated token is not fed back. Retained state
// sums both blocks: 16,384 + (16,384 + 64,000 + 32,000 + 2,048) = 130,816 bytes. The replacement
// stands for one block, 16,384 + 32,768 + 32,000 + 2,048 = 83,200: the 64-wide rows stop at 256
// while the 32-wide rows keep all 500, so the cap must not be applied to both.
TEST(V41GenerationState, CompressedRowsRoundUpAndOneBlockReplacementCapsThemAt256) {
    // 2,000 positions at ratio 4: 500 rows retained, 256 in the replacement.
    const GenerationStateBytes state = generationState(smallConfig(), 1'000, 1'001);
    const std::uint64_t window = 2 * 128 * 64;
    const std::uint64_t carried = 8 * 4 * 64;
    EXPECT_EQ(state.retainedStateBytes, window + (window + 2 * 500 * 64 + 2 * 500 * 32 + carried));
    EXPECT_EQ(state.replacementBlockStateBytes, window + 2 * 256 * 64 + 2 * 500 * 32 + carried);
    // 2,001 positions: ceil gives 501 rows.
    const GenerationStateBytes more = generationState(smallConfig(), 1'000, 1'002);
    // One more position opens a new group of four and pays for the whole row: 2 x 64 + 2 x 32 =
    // 192 bytes.
    EXPECT_EQ(more.retainedStateBytes, window + (window + 2 * 501 * 64 + 2 * 501 * 32 + carried));
}

TEST(V41GenerationState, RatioOneHasNoCompressorStateAndUnlistedBlocksKeepOnlyTheirWindow) {
    DeepSeekV41Config config = smallConfig();
    // At ratio 1 each of the 10 positions is its own row and nothing is carried between groups.
    // Block 1 has ratio 4 but is absent from keyValueSourceLayers, so it adds its 16,384-byte
    // window and no rows: 18,304 + 16,384 = 34,688 bytes retained.
    config.compressionRatios = {1, 4};
    config.keyValueSourceLayers = {0};
    const GenerationStateBytes state = generationState(config, 5, 6);  // 10 positions
    const std::uint64_t window = 2 * 128 * 64;
    EXPECT_EQ(state.retainedStateBytes, (window + 2 * 10 * 64 + 2 * 10 * 32) + window);
    EXPECT_EQ(state.replacementBlockStateBytes, window + 2 * 10 * 64 + 2 * 10 * 32);
}

// Rows are floored in this term but rounded up in the generation state, so 2,001 positions mean
// 500 rows here and 501 there. The two counts cannot be shared.
TEST(V41ContextTransient, CountsFlooredRowsAndTheStateBeyondTheAllowance) {
    // 2,001 positions: floor(2001 / 4) = 500 rows of 4 x 32 + 20 x 4 + 30 = 238 bytes.
    EXPECT_EQ(contextTransientBytes(smallConfig(), 2'001, 3'200'000'000), 500u * 238);
    // An empty context costs nothing even with no allowance. It has to be settled before the state
    // is asked for, because generationState refuses an empty prompt.
    EXPECT_EQ(contextTransientBytes(smallConfig(), 0, 0), 0u);
    // The state for 1 + 2,001 - 1 positions is 131,008 bytes, so an allowance of 1,000 leaves
    // 130,008 to add to 119,000 bytes of rows. An allowance larger than the state adds nothing
    // instead of wrapping below zero.
    const std::uint64_t state = generationState(smallConfig(), 1, 2'001).retainedStateBytes;
    EXPECT_EQ(contextTransientBytes(smallConfig(), 2'001, 1'000), 500u * 238 + (state - 1'000));
    EXPECT_EQ(refusal([] { contextTransientBytes(smallConfig(), -1, 0); }), "a context of -1 positions");
}

// macOS sets no operand token count, so the price is 0 and the missing stride does not matter. iOS
// counts one token: 1 x 3 x 2 x 1,000 = 6,000 bytes. The stride is the third argument; changing
// the second from 1,000 to 0 leaves the price alone.
TEST(V41LiveOperands, PricedOnlyUnderIOSAndNeedTheTileStride) {
    EXPECT_EQ(liveGatherOperandBytes(smallConfig(), 1'000, 0, Policy::macOS(), true), 0u);
    EXPECT_EQ(liveGatherOperandBytes(smallConfig(), 1'000, 1'000, Policy::iOS(), true), 1u * 3 * 2 * 1'000);
    EXPECT_EQ(liveGatherOperandBytes(smallConfig(), 0, 1'000, Policy::iOS(), true), 1u * 3 * 2 * 1'000);
    EXPECT_EQ(liveGatherOperandBytes(smallConfig(), 1'000, 0, Policy::iOS(), false), 0u);
    // With pricing on, a zero stride has to refuse, because multiplying by it would give 0 bytes
    // and make the plan look cheaper than it is.
    EXPECT_EQ(refusal([] { liveGatherOperandBytes(smallConfig(), 1'000, 0, Policy::iOS(), true); }),
              "the iOS V4.1 policy prices the routed gather separately and needs the artifact's expert tile stride "
              "to do it");
}

// For 7 positions the state is 35,200 bytes retained and 18,816 for the replacement, which on top
// of the 3,200,000,000 transient stays below the minimum. Padding fills the gap of just under
// 210,000,000 bytes. The 4-id pass lies inside the 768-id envelope, so it adds no excess to the
// four terms summed below.
TEST(V41ProductPlan, SmallTermsArePaddedToTheMinimumAndTheMinimumBudgetFitsExactly) {
    const DeepSeekV41ProductMemoryPlan plan = DeepSeekV41ProductMemoryBudget::plan(
        arguments(3'410'000'000, 4, 4), smallConfig(), Policy::macOS(), passTransient());
    EXPECT_EQ(plan.requiredBudgetBytes, 3'410'000'000u);
    const std::uint64_t terms = plan.transientExecutionBytes + plan.retainedStateBytes +
                                plan.replacementBlockStateBytes + plan.contextTransientBytes;
    EXPECT_EQ(plan.productFloorPaddingBytes, 3'410'000'000u - terms);
    EXPECT_EQ(plan.headroomBytes, 0u);
    EXPECT_TRUE(plan.fitsDeclaredBudget());
    EXPECT_TRUE(plan.accountsForDeclaredBudget());
    EXPECT_EQ(plan.prefillPassTokens, 4);
}

// A shortfall is told by the two flags, not thrown. Headroom is unsigned, so one byte short must
// read 0; a plain subtraction would wrap and look like a huge surplus.
TEST(V41ProductPlan, OneByteShortGivesHeadroomZeroAndNoRefusal) {
    PlanArguments a = arguments(0, 8, 8);
    a.expertPoolBytes = 1'000'000'000;
    // Planning against an unlimited budget first reads off the requirement. It holds for the other
    // budgets too, because an 8-id pass is within the envelope and the pass search has no excess
    // to trade away.
    a.declaredBudgetBytes = largest;
    const std::uint64_t required =
        DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient()).requiredBudgetBytes;
    ASSERT_GT(required, 3'410'000'000u);
    a.declaredBudgetBytes = required - 1;
    const DeepSeekV41ProductMemoryPlan short1 =
        DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_FALSE(short1.fitsDeclaredBudget());
    EXPECT_FALSE(short1.accountsForDeclaredBudget());
    EXPECT_EQ(short1.headroomBytes, 0u);
    EXPECT_EQ(short1.productFloorPaddingBytes, 0u);
    a.declaredBudgetBytes = required + 7;
    const DeepSeekV41ProductMemoryPlan fits =
        DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_EQ(fits.headroomBytes, 7u);
    EXPECT_TRUE(fits.accountsForDeclaredBudget());
}

TEST(V41ProductPlan, WhatTheProcessHoldsIsATermAboveThePadding) {
    PlanArguments a = arguments(largest, 8, 8);
    // A pool of this size keeps the padding at 0, so nothing can absorb the 30,000,000 bytes held
    // at entry and they must raise the requirement one for one.
    a.expertPoolBytes = 4'000'000'000;
    const auto without = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    ASSERT_EQ(without.productFloorPaddingBytes, 0u);
    a.residentAtEntryBytes = 30'000'000;
    const auto with = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_EQ(with.residentAtEntryBytes, 30'000'000u);
    EXPECT_EQ(with.requiredBudgetBytes, without.requiredBudgetBytes + 30'000'000u);
    a.declaredBudgetBytes = with.requiredBudgetBytes;
    const auto exact = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_TRUE(exact.accountsForDeclaredBudget());
    a.declaredBudgetBytes = with.requiredBudgetBytes - 1;
    EXPECT_FALSE(
        DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient()).fitsDeclaredBudget());
}

// The slack is the unpinned transient less its measured use: 3,200,000,000 - 1,100,000,000 =
// 2,100,000,000. A request of that size is granted whole and one byte more gets 0, not the slack.
// The grant draws on bytes the transient already pays for, so the requirement does not move.
TEST(V41ProductPlan, DenseReadAheadIsGrantedBesideTheRequirement) {
    PlanArguments a = arguments(largest, 4, 4);
    a.requestedDenseReadAheadBytes = 2'100'000'000;
    const auto granted = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_EQ(granted.denseReadAheadBytes, 2'100'000'000u);
    a.requestedDenseReadAheadBytes = 2'100'000'001;
    const auto refused = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_EQ(refused.denseReadAheadBytes, 0u);
    EXPECT_EQ(refused.requiredBudgetBytes, granted.requiredBudgetBytes);
}

TEST(V41ProductPlan, SearchedPassesNeverExceedThePolicyBoundAndAShortCapTakesOnePass) {
    std::int64_t widest = 0;
    // Wrapping the estimator shows which lengths the search prices, not just the one it picks.
    // Context 512 marks the envelope's call; the 3,000-id prompt is priced with another context,
    // so its passes are the ones recorded.
    const PassTransientTotal recording = [&widest](const DeepSeekV41Config& c, std::int64_t t, std::int64_t context,
                                                   bool continues) {
        if (context != 512) widest = std::max(widest, t);  // not the envelope's own estimate
        return v41plantest::testPassTransient(c, t, context, continues);
    };
    PlanArguments a = arguments(largest, 3'000, 1);
    // iOS refuses a zero stride once live operands are priced, so a nonzero one is needed for the
    // plan to reach the pass search.
    a.expertTileStrideBytes = 1;
    a.pricesLiveOperands = true;
    const auto plan = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::iOS(), recording);
    EXPECT_EQ(plan.prefillPassTokens, 512);
    EXPECT_EQ(widest, 512);

    // Nothing fits a budget of 1 byte: a cap of 2 gives one pass without bisecting.
    std::vector<std::int64_t> asked;
    const PassTransientTotal listing = [&asked](const DeepSeekV41Config& c, std::int64_t t, std::int64_t context,
                                                bool continues) {
        if (context != 768) asked.push_back(t);  // not the envelope's own estimate
        return v41plantest::testPassTransient(c, t, context, continues);
    };
    // The prompt caps the pass at 2 ids and the budget fits neither length, so the search settles
    // on 1 id and reports the shortfall as zero headroom instead of throwing.
    const auto two = DeepSeekV41ProductMemoryBudget::plan(arguments(1, 2, 1), smallConfig(), Policy::macOS(), listing);
    EXPECT_EQ(two.prefillPassTokens, 1);
    EXPECT_EQ(two.headroomBytes, 0u);
    for (const std::int64_t t : asked) EXPECT_LE(t, 2);
}

TEST(V41ProductPlan, BisectsToTheLongestPassThatFits) {
    // Every pass id above the envelope costs 16 x 256 bytes: find the longest pass a budget allows.
    PlanArguments a = arguments(largest, 2'000, 1);
    // Together with the 3,200,000,000 transient this pool passes the minimum, so padding is 0 and
    // each byte of pass excess moves the requirement by one byte. Otherwise base below would not
    // isolate the part that is independent of the pass.
    a.expertPoolBytes = 500'000'000;
    const auto whole = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_EQ(whole.prefillPassTokens, 2'000);
    const std::uint64_t base = whole.requiredBudgetBytes - whole.prefillPassTransientBytes;
    // A pass of x < 2,000 ids over the 2,000-id block continues after it: 4,096 x + 48 x 2,000 + the
    // 32,768-byte window term, less the envelope.
    const std::uint64_t envelope = 4'096u * 768 + 48u * 768;
    // For 1,000 ids this is 4,096,000 + 96,000 + 32,768 - 3,182,592 = 1,042,176 bytes. The
    // arithmetic is unsigned, so the formula holds only where a pass costs more than the envelope;
    // a small x would wrap.
    const auto excess = [&](std::uint64_t x) { return 4'096u * x + 48u * 2'000 + 32'768 - envelope; };
    a.declaredBudgetBytes = base + excess(1'000);
    const auto searched = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_EQ(searched.prefillPassTokens, 1'000);
    EXPECT_EQ(searched.prefillPassTransientBytes, excess(1'000));
    EXPECT_EQ(searched.headroomBytes, 0u);
    // A pass of 999 ids costs 4,096 bytes less than one of 1,000, so taking away a single byte
    // moves the answer by exactly one id.
    a.declaredBudgetBytes = base + excess(1'000) - 1;
    EXPECT_EQ(
        DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient()).prefillPassTokens,
        999);
}

TEST(V41ProductPlan, FixedPassesAreClampedToTheWidestBlockAndLaterBlocksRaiseTheExcess) {
    PlanArguments a = arguments(largest, 1'500, 1);
    a.firstBlockIsWholePrompt = false;
    a.firstBlockTokenCount = 100;
    a.searchesPrefillPass = false;
    // A fixed length skips the search but is still limited to the widest block, max(100, 1,200) =
    // 1,200, as a pass cannot hold more ids than the block it reads.
    a.fixedPrefillPassTokens = 5'000;
    a.laterBlockTokenCount = 1'200;
    const auto plan = DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient());
    EXPECT_EQ(plan.prefillPassTokens, 1'200);
    // The 1,200-id later block in one pass over the 1,500-position prompt, continuing after what came
    // before it, less the envelope; the 100-id first block stays within the envelope.
    const std::uint64_t envelope = 4'096u * 768 + 48u * 768;
    // 4,915,200 + 72,000 + 32,768 - 3,182,592 = 1,837,376 bytes. The context factor is the whole
    // 1,500-id prompt and not the block's own 1,200 ids.
    EXPECT_EQ(plan.prefillPassTransientBytes, 4'096u * 1'200 + 48u * 1'500 + 32'768 - envelope);
    a.fixedPrefillPassTokens = 0;
    EXPECT_EQ(
        refusal([&] { DeepSeekV41ProductMemoryBudget::plan(a, smallConfig(), Policy::macOS(), passTransient()); }),
        "a prefill pass of 0 ids");
}

// One row of the refusal table. The whole message is compared, so a config that trips some earlier
// check fails its case instead of passing for the wrong reason.
struct RefusalCase {
    const char* name;
    std::function<void()> run;
    std::string text;
};

class V41PlanRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(V41PlanRefusal, NamesTheRule) { EXPECT_EQ(refusal(GetParam().run), GetParam().text); }

// With a one-row window the window term is 2 x 2^40 = 2^41 bytes and fits in 64 bits, which leaves
// the overflow to the compressor state.
DeepSeekV41Config hugeHeads() {
    DeepSeekV41Config config = smallConfig();
    config.attentionHeadDimension = std::int64_t{1} << 40;
    config.slidingWindow = 1;
    return config;
}

// Each case is sized so that one chosen rule breaks first. In the Int64.max case the message
// quotes the operands, since their sum has no Int64 value. The last argument builds test names
// from the name field, which gtest needs to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, V41PlanRefusal,
    testing::Values(
        RefusalCase{"noPrompt", [] { generationState(smallConfig(), 0, 1); },
                    "a bounded V4.1 run needs at least one prompt token and one new token"},
        RefusalCase{"beyondTheLimit",
                    [] {
                        DeepSeekV41Config c = smallConfig();
                        c.maximumPositionCount = 10;
                        generationState(c, 5, 7);
                    },
                    "5 + 7 - 1 positions exceed the verified V4.1 position limit 10"},
        RefusalCase{"sumOverflows", [] { generationState(smallConfig(), std::numeric_limits<std::int64_t>::max(), 2); },
                    "9223372036854775807 + 2 - 1 positions exceed the verified V4.1 position limit 1048576"},
        RefusalCase{"oneBlockBeyond64Bits",
                    [] {
                        DeepSeekV41Config c = hugeHeads();
                        // Block 1 would carry 8 x 2^30 x 2^40 = 2^73 bytes, so the overflow
                        // happens within one block and the message can give its index.
                        c.compressionRatios = {0, std::int64_t{1} << 30};
                        generationState(c, 1, 1);
                    },
                    "the V4.1 generation state of block 1 exceeds UInt64.max"},
        RefusalCase{"blocksTogetherBeyond64Bits",
                    [] {
                        DeepSeekV41Config c = smallConfig();
                        // Each window is 2 x 1 x 2^62 = 2^63 bytes and fits, but two of them make
                        // 2^64. Ratios of 0 leave no other term, so the sum over the blocks is
                        // what overflows.
                        c.attentionHeadDimension = std::int64_t{1} << 62;
                        c.slidingWindow = 1;
                        c.compressionRatios = {0, 0};
                        generationState(c, 1, 1);
                    },
                    "the V4.1 generation state exceeds UInt64.max"},
        RefusalCase{"windowProduct",
                    [] {
                        DeepSeekV41Config c = smallConfig();
                        c.slidingWindow = std::int64_t{1} << 40;
                        c.attentionHeadDimension = std::int64_t{1} << 40;
                        generationState(c, 1, 1);
                    },
                    "2 x slidingWindow x attentionHeadDimension exceeds UInt64.max in the V4.1 generation state"},
        RefusalCase{"negativeSize",
                    [] {
                        DeepSeekV41Config c = smallConfig();
                        // A negative factor has to be caught before sizes become unsigned, where
                        // -3 would turn into an enormous count.
                        c.indexHeadDimension = -3;
                        generationState(c, 1, 1);
                    },
                    "the V4.1 memory plan needs a non-negative indexHeadDimension, not -3"},
        RefusalCase{"poolOverflows",
                    [] {
                        PlanArguments a = arguments(largest, 1, 1);
                        a.expertPoolBytes = largest;
                        plan(a, smallConfig(), Policy::macOS(), passTransient());
                    },
                    "V4.1 routed-expert pool makes the product memory requirement exceed UInt64.max"},
        RefusalCase{"hostOverflows",
                    [] {
                        PlanArguments a = arguments(largest, 1, 1);
                        // This leaves room for exactly the 3,200,000,000 transient. The state
                        // bytes need more, so the sum passes the limit with the host buffers and
                        // the message names them.
                        a.retainedHostBytes = largest - 3'200'000'000;
                        plan(a, smallConfig(), Policy::macOS(), passTransient());
                    },
                    "V4.1 retained host buffers makes the product memory requirement exceed UInt64.max"},
        RefusalCase{"passOverflows",
                    [] {
                        PlanArguments a = arguments(largest, 1, 1);
                        // Leaving 100,000,000 bytes beyond the transient lets the host buffers in.
                        // The estimator then gives 0 for the envelope and UInt64.max for the real
                        // pass, so the pass excess is the term that overflows.
                        a.retainedHostBytes = largest - 3'300'000'000;
                        plan(a, smallConfig(), Policy::macOS(),
                             [](const DeepSeekV41Config&, std::int64_t, std::int64_t context, bool) {
                                 return context == 768 ? 0 : largest;
                             });
                    },
                    "a V4.1 prefill pass makes the product memory requirement exceed UInt64.max"},
        RefusalCase{"baseSlab",
                    [] {
                        // The base rung has nothing smaller to fall back on, so a missing price is
                        // an error here, while a higher rung without a price just ends the climb.
                        expertSlabSlots(
                            largest, smallConfig(), 0, [](std::int64_t) { return std::nullopt; }, 0, Policy::macOS(),
                            passTransient());
                    },
                    "the V4.1 expert slab's reservation exceeds UInt64.max"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(V41ExpertSlab, GrowsAlongTheLadderOnlyWhileTheGrowthFitsTheFloorHeadroom) {
    constexpr std::uint64_t slot = 100'000'000;
    const SlabPrice price = [](std::int64_t slots) { return std::optional<std::uint64_t>(slot * slots); };
    // The slab is weighed against this floor workload. Eight slots bring the terms to at least
    // 4,000,000,000 bytes, above the minimum, so padding cannot hide the cost of a growth.
    PlanArguments floor = arguments(largest, 768, 256);
    floor.expertPoolBytes = 8 * slot;
    const std::uint64_t required = plan(floor, smallConfig(), Policy::macOS(), passTransient()).requiredBudgetBytes;
    const auto slots = [&](std::uint64_t budget, const SlabPrice& p) {
        return expertSlabSlots(budget, smallConfig(), 0, p, 0, Policy::macOS(), passTransient());
    };
    EXPECT_EQ(slots(required, price), 8);
    // Growth is measured from the base: 12 slots need 4 more, or 400,000,000 bytes, and 20 need 12
    // more, or 1,200,000,000. One byte short of either keeps the rung before it.
    EXPECT_EQ(slots(required + 4 * slot - 1, price), 8);
    EXPECT_EQ(slots(required + 4 * slot, price), 12);
    EXPECT_EQ(slots(required + 12 * slot - 1, price), 12);
    EXPECT_EQ(slots(required + 12 * slot, price), 20);
    const SlabPrice overflowAt20 = [&](std::int64_t s) { return s == 20 ? std::nullopt : price(s); };
    EXPECT_EQ(slots(largest, overflowAt20), 12);
    // A rung priced below the base ends the climb at 8 although 20 slots would fit this budget:
    // rungs are not skipped, and the unsigned growth would otherwise wrap.
    const SlabPrice shrinking = [&](std::int64_t s) { return s == 12 ? std::optional<std::uint64_t>(1) : price(s); };
    EXPECT_EQ(slots(largest, shrinking), 8);
}

TEST(V41ExpertSlab, ReservationRoundsEachRegionToPagesPastOnePage) {
    // The total is three times the sum of two regions. A region of up to one page keeps its exact
    // size, while 4,097 becomes 8,192. Rounding applies to slots x size: 2 x 3,000 = 6,000 goes to
    // 8,192, though a single 3,000 would stay.
    EXPECT_EQ(expertSlabBytes(1, 4'096, 10, 4'096), (SlabBytes{3 * (4'096 + 10), false}));
    EXPECT_EQ(expertSlabBytes(1, 4'097, 10, 4'096), (SlabBytes{3 * (8'192 + 10), false}));
    EXPECT_EQ(expertSlabBytes(2, 3'000, 3'000, 4'096), (SlabBytes{3 * (8'192 + 8'192), false}));
    EXPECT_TRUE(expertSlabBytes(std::numeric_limits<std::int64_t>::max(), 4, 0, 4'096).overflowed);
    EXPECT_TRUE(expertSlabBytes(-1, 4, 0, 4'096).overflowed);
}

TEST(V41LargestReply, BisectsOverThePositionLimit) {
    DeepSeekV41Config config = smallConfig();
    config.maximumPositionCount = 100'000;
    // After one prompt id, 1 + 100,000 - 1 positions meet the limit exactly, so the limit ends
    // this search and not the budget. When not even one token fits, the answer is 0 and not a
    // refusal.
    EXPECT_EQ(largestFittingNewTokenCount(largest, config, 0, 0, 0, 0, 0, Policy::macOS(), false, passTransient()),
              100'000);
    EXPECT_EQ(largestFittingNewTokenCount(1, config, 0, 0, 0, 0, 0, Policy::macOS(), false, passTransient()), 0);
    // The state beyond the transient allowance grows with the reply: find the last that fits.
    PlanArguments a = arguments(largest, 1, 60'000);
    // 60,000 positions fill 15,000 rows of four exactly, so one more token opens a row and costs
    // more. A count between multiples of four could let a longer reply fit the same bytes. The
    // pool lifts the terms past the minimum, where padding would mask that step.
    a.expertPoolBytes = 500'000'000;
    const std::uint64_t budget = plan(a, config, Policy::macOS(), passTransient()).requiredBudgetBytes;
    const std::int64_t reply =
        largestFittingNewTokenCount(budget, config, 500'000'000, 0, 0, 0, 0, Policy::macOS(), false, passTransient());
    EXPECT_EQ(reply, 60'000);
    a.declaredBudgetBytes = budget;
    a.newTokens = reply + 1;
    EXPECT_FALSE(plan(a, config, Policy::macOS(), passTransient()).fitsDeclaredBudget());
}

TEST(V41PlanRecord, EncodesNineteenKeysInOrderAndDecodesMissingOptionalsAsZero) {
    const auto plan = DeepSeekV41ProductMemoryBudget::plan(arguments(5'000'000'000, 4, 4), smallConfig(),
                                                           Policy::macOS(), passTransient());
    // ordered_json keeps insertion order, which makes the key sequence testable; plain json sorts
    // its keys and is used for the round trip.
    nlohmann::ordered_json json = plan;
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "declaredBudgetBytes", "transientExecutionBytes", "retainedStateBytes", "replacementBlockStateBytes",
                  "expertPoolBytes", "mlxCacheBytes", "pinnedDeterministicBytes", "liveGatherOperandBytes",
                  "retainedHostBytes", "residentAtEntryBytes", "contextTransientBytes", "prefillPassTokens",
                  "prefillPassTransientBytes", "productFloorPaddingBytes", "requiredBudgetBytes", "headroomBytes",
                  "denseReadAheadBytes", "readArenaBytes", "readAheadArenaBytes"}));
    EXPECT_EQ(nlohmann::json(plan).get<DeepSeekV41ProductMemoryPlan>(), plan);
    nlohmann::json partial = plan;
    for (const char* key : {"denseReadAheadBytes", "liveGatherOperandBytes", "retainedHostBytes",
                            "residentAtEntryBytes", "contextTransientBytes", "prefillPassTokens",
                            "prefillPassTransientBytes", "readArenaBytes", "readAheadArenaBytes"}) {
        partial.erase(key);
    }
    const auto decoded = partial.get<DeepSeekV41ProductMemoryPlan>();
    EXPECT_EQ(decoded.contextTransientBytes, 0u);
    EXPECT_EQ(decoded.prefillPassTokens, 0);
    // The budget leaves 1,590,000,000 bytes of headroom, so this equality shows that the value was
    // read and not defaulted to 0.
    EXPECT_EQ(decoded.headroomBytes, plan.headroomBytes);
    // headroomBytes is required: a default of 0 would be indistinguishable from a plan that has no
    // room left.
    nlohmann::json noHeadroom = plan;
    noHeadroom.erase("headroomBytes");
    EXPECT_THROW((void)noHeadroom.get<DeepSeekV41ProductMemoryPlan>(), StrictReadError);
}

TEST(V41MeasuredContext, GrowthPerPositionOfALongContext) {
    // Block 1 adds 192 bytes per 4 positions retained, 64 per 4 in the replacement (its cap holds),
    // and the indexer rows 238 bytes per 4 positions: (192 + 64 + 238) / 4 = 123.5 per position.
    EXPECT_EQ(measuredContextBytesPerToken(smallConfig()), 123u);
}

}  // namespace
}  // namespace corvane
