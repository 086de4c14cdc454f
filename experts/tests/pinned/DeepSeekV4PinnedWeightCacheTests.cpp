/*
 * Checks the byte accounting of a weight cache that pins chosen layers, and optionally the output
 * head, under a fixed byte budget. Tests build a cache directly or from a pin plan, offer it
 * weights with made-up byte counts, then read a metrics snapshot to see what was admitted,
 * refused, loaded, served or freed. Admission, loading and serving are reported through separate
 * calls, so tests drive each counter on its own. The later tests fix the exact summary text and
 * the JSON round trip of the metrics.
 */
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t pinnedWeightMaxBytes = std::numeric_limits<std::uint64_t>::max();

// Two equal float elements. The byte counts offered beside this array are free test inputs: the
// cache takes the caller's word for 60 bytes although the array itself holds 8.
tensor::array plain(float value) { return tensor::array({value, value}); }

// A 64 x 128 weight needs 64 * 128 = 8192 one-byte codes and, with these block sizes, 4 scales.
// Every element therefore decodes to 1.0 * 2^0 = 1.
BlockFP8Weights smallBlockFP8() {
    const std::vector<std::uint8_t> codes(64 * 128, 0x38);  // 1.0 in E4M3
    const std::vector<std::uint8_t> scales(4, 127);         // 2^0
    return BlockFP8Weights::copying(codes, scales, 64, 128, 32, 64);
}

TEST(DeepSeekV4PinnedWeightCache, AdmitsUpToTheBudgetAndRefusesTheByteBeyond) {
    DeepSeekV4PinnedWeightCache cache({2}, 100, false);
    EXPECT_TRUE(cache.fillFloating(2, "attn_norm", plain(1), 60, 60));
    // 60 + 41 = 101 is one byte over the budget of 100. The refusal must leave nothing reserved,
    // or the 40 bytes offered next would no longer fit.
    EXPECT_FALSE(cache.fillFloating(2, "ffn_norm", plain(2), 41, 41));
    EXPECT_TRUE(cache.fillFloating(2, "ffn_norm", plain(2), 40, 40));
    const DeepSeekV4PinnedTierMetrics m = cache.metrics();
    EXPECT_EQ(m.residentBytes, 100U);
    EXPECT_EQ(m.bytesLoaded, 100U);
    EXPECT_EQ(m.refusedFillCount, 1);
    EXPECT_EQ(m.filledTensorCount, 2);
    // With 100 of 100 bytes held, this shows that the last argument is the one weighed against the
    // budget: the 0 before it would still fit, the 1 does not.
    EXPECT_FALSE(cache.fillFloating(2, "more", plain(3), 0, 1));
}

TEST(DeepSeekV4PinnedWeightCache, OffersOutsideThePinnedLayersChangeNothing) {
    DeepSeekV4PinnedWeightCache cache({2}, 100, false);
    EXPECT_FALSE(cache.fillFloating(3, "attn_norm", plain(1), 10, 10));
    EXPECT_FALSE(cache.fillBlockFP8(3, "wq", smallBlockFP8(), 10, 10));
    // The whole snapshot is compared with that of an untouched cache, so an offer for an unpinned
    // layer must not show up as a refusal either.
    EXPECT_EQ(cache.metrics(), (DeepSeekV4PinnedWeightCache({2}, 100, false).metrics()));
    EXPECT_EQ(cache.floatingArray(3, "attn_norm"), std::nullopt);
}

TEST(DeepSeekV4PinnedWeightCache, ASecondOfferOfAResidentTensorIsAcceptedUncounted) {
    DeepSeekV4PinnedWeightCache cache({2}, 10000, false);
    ASSERT_TRUE(cache.fillBlockFP8(2, "wq", smallBlockFP8(), 8192, 8448));
    const DeepSeekV4PinnedTierMetrics before = cache.metrics();
    // Two copies would need 2 * 8448 = 16896 bytes against a budget of 10000. The second offer can
    // return true only if residency is recognised before the budget is weighed; true thus means
    // "held", not "just loaded".
    EXPECT_TRUE(cache.fillBlockFP8(2, "wq", smallBlockFP8(), 8192, 8448));
    EXPECT_EQ(cache.metrics(), before);
    const auto resident = cache.blockFP8Weights(2, "wq");
    ASSERT_TRUE(resident);
    EXPECT_EQ(resident->outFeatures(), 64);
    EXPECT_EQ(cache.floatingArray(2, "wq"), std::nullopt);  // the two maps are apart
}

// Finding an array leaves servedCount at 0; whoever really uses the bytes reports them with
// noteServed. Two reports of 8 bytes give a count of 2 and 16 bytes.
TEST(DeepSeekV4PinnedWeightCache, LookupsCountNothingAndServingCounts) {
    DeepSeekV4PinnedWeightCache cache({2}, 100, false);
    ASSERT_TRUE(cache.fillFloating(2, "attn_norm", plain(1), 8, 8));
    const auto found = cache.floatingArray(2, "attn_norm");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->data<float>()[1], 1.0f);
    EXPECT_EQ(cache.metrics().servedCount, 0);
    cache.noteServed(8);
    cache.noteServed(8);
    EXPECT_EQ(cache.metrics().servedCount, 2);
    EXPECT_EQ(cache.metrics().bytesServed, 16U);
}

TEST(DeepSeekV4PinnedWeightCache, HeadIsAdmittedOnceAndReleasedBeforeTheRest) {
    DeepSeekV4PinnedWeightCache cache({1}, 1000, true);
    ASSERT_TRUE(cache.fillFloating(1, "attn_norm", plain(1), 100, 100));
    // Admission reserves the head's 500 bytes at once but loads nothing. Its bytes reach
    // bytesLoaded through the two noteLoaded calls, 100 + 300 + 200 = 600, in as many pieces as
    // the loading takes.
    EXPECT_TRUE(cache.admitOutputHead(500));
    // A second admission returns false yet is not a refusal for lack of room: 600 + 10 would fit
    // in 1000, and refusedFillCount stays 0.
    EXPECT_FALSE(cache.admitOutputHead(10));
    cache.noteLoaded(300);
    cache.noteLoaded(200);
    DeepSeekV4PinnedTierMetrics m = cache.metrics();
    EXPECT_EQ(m.refusedFillCount, 0);
    // The head counts as one tensor beside attn_norm, however many pieces were loaded for it.
    EXPECT_EQ(m.filledTensorCount, 2);
    EXPECT_EQ(m.outputHeadResidentBytes, 500U);
    EXPECT_EQ(m.residentBytes, 600U);
    EXPECT_EQ(m.bytesLoaded, 600U);

    // The head goes first, giving back 500 bytes, and releaseAll then frees the remaining 100. A
    // total of 600 freed shows that the head is not given back twice.
    cache.releaseOutputHead();
    cache.releaseAll();
    m = cache.metrics();
    EXPECT_EQ(m.residentBytes, 0U);
    EXPECT_EQ(m.freedBytes, 600U);
    EXPECT_EQ(m.outputHeadResidentBytes, 0U);
    EXPECT_EQ(cache.floatingArray(1, "attn_norm"), std::nullopt);
}

// Two kinds of refusal are told apart. A cache that does not pin the head says no without counting
// it, while one that does pin the head counts each offer that is over budget. Earlier refusals do
// not stick: an offer of exactly 1000 bytes still fits afterwards.
TEST(DeepSeekV4PinnedWeightCache, HeadRefusals) {
    DeepSeekV4PinnedWeightCache notPinned({1}, 1000, false);
    EXPECT_FALSE(notPinned.admitOutputHead(10));
    EXPECT_EQ(notPinned.metrics().refusedFillCount, 0);

    DeepSeekV4PinnedWeightCache tooSmall({}, 1000, true);
    EXPECT_FALSE(tooSmall.admitOutputHead(1001));
    EXPECT_FALSE(tooSmall.admitOutputHead(pinnedWeightMaxBytes));
    EXPECT_EQ(tooSmall.metrics().refusedFillCount, 2);
    EXPECT_TRUE(tooSmall.admitOutputHead(1000));
}

TEST(DeepSeekV4PinnedWeightCache, SaturatedCountersReadTheMaximumFromThenOn) {
    DeepSeekV4PinnedWeightCache cache({0}, pinnedWeightMaxBytes, true);
    cache.noteLoaded(pinnedWeightMaxBytes - 1);
    // max - 1 + 2 would wrap around to 0. The counter stays at the maximum instead, and the flag
    // is raised.
    cache.noteLoaded(2);
    DeepSeekV4PinnedTierMetrics m = cache.metrics();
    EXPECT_TRUE(m.accountingOverflowed);
    EXPECT_EQ(m.bytesLoaded, pinnedWeightMaxBytes);
    // After one counter has overflowed, the others read the maximum as well, although only 1 byte
    // was served and 1 byte made resident. The fill itself is still accepted, so overflow spoils
    // the figures and not the caching.
    cache.noteServed(1);
    EXPECT_TRUE(cache.fillFloating(0, "attn_norm", plain(1), 1, 1));
    m = cache.metrics();
    EXPECT_EQ(m.bytesServed, pinnedWeightMaxBytes);
    EXPECT_EQ(m.residentBytes, pinnedWeightMaxBytes);
    EXPECT_TRUE(m.accountingOverflowed);
}

TEST(DeepSeekV4PinnedWeightCache, BlockFP8ResidentBytesAddOneScaleBytePer32Inputs) {
    // Each of the 64 rows has 128 / 32 = 4 scale bytes, so 256 come on top of the 8192 code bytes.
    // That makes 8448, the size offered for "wq" above.
    EXPECT_EQ(DeepSeekV4PinnedWeightCache::blockFP8ResidentBytes(8192, 64, 128), 8192U + 64 * 4);
    // Adding 256 to the maximum would wrap to a tiny size that fits any budget; the sum saturates
    // instead.
    EXPECT_EQ(DeepSeekV4PinnedWeightCache::blockFP8ResidentBytes(pinnedWeightMaxBytes, 64, 128), pinnedWeightMaxBytes);
}

// One pin plan and the cache expected from it. Where installs is false, expectLayers and
// expectHead are not read.
struct PlanCase {
    std::string name;
    std::vector<PinDecision> layers;
    std::optional<PinDecision> globals;
    std::uint64_t pinnedBytes;
    bool installs;
    std::vector<std::int64_t> expectLayers;
    bool expectHead;
};

// GoogleTest prints a failing parameter through this operator, found by argument-dependent lookup,
// so it must stay in the namespace of PlanCase.
std::ostream& operator<<(std::ostream& out, const PlanCase& c) { return out << c.name; }

PinDecision decision(PinUnit unit) {
    PinDecision d;
    d.unit = unit;
    return d;
}

class V4TierFromPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(V4TierFromPlan, TakesTheLayerPinsAndTheHead) {
    const PlanCase& c = GetParam();
    PinPlan plan;
    plan.pinnedLayers = c.layers;
    plan.pinnedGlobals = c.globals;
    plan.pinnedBytes = c.pinnedBytes;
    const auto cache = DeepSeekV4PinnedWeightCache::fromPinPlan(plan);
    // Stops the case on a mismatch, so the return below is reached only when no cache was
    // expected.
    ASSERT_EQ(cache != nullptr, c.installs);
    if (!cache) return;
    const DeepSeekV4PinnedTierMetrics m = cache->metrics();
    EXPECT_EQ(m.pinnedLayers, c.expectLayers);
    EXPECT_EQ(m.pinsOutputHead, c.expectHead);
    EXPECT_EQ(m.budgetBytes, c.pinnedBytes);
}

// Layers are given as 7, 2 and expected as 2, 7. A plan installs nothing when its byte total is 0,
// even with a layer listed, or when it names neither a deterministic layer nor the output head, as
// with a hot set plus the globals bundle.
INSTANTIATE_TEST_SUITE_P(
    Cases, V4TierFromPlan,
    ::testing::Values(
        PlanCase{"LayersAndHead",
                 {decision(PinUnit::deterministicLayer(7)), decision(PinUnit::deterministicLayer(2))},
                 decision(PinUnit::outputHead()),
                 900,
                 true,
                 {2, 7},
                 true},
        PlanCase{"GlobalsBundleIsNotTheHead",
                 {decision(PinUnit::deterministicLayer(1))},
                 decision(PinUnit::globalsBundle()),
                 50,
                 true,
                 {1},
                 false},
        PlanCase{"HeadOnly", {}, decision(PinUnit::outputHead()), 50, true, {}, true},
        PlanCase{"NoPinnedBytes", {decision(PinUnit::deterministicLayer(1))}, std::nullopt, 0, false, {}, false},
        PlanCase{"NothingPinned",
                 {decision(PinUnit::expertHotSet(4))},
                 decision(PinUnit::globalsBundle()),
                 50,
                 false,
                 {},
                 false}),
    [](const auto& info) { return info.param.name; });

struct SummaryCase {
    std::string name;
    std::int64_t layers;
    bool head;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const SummaryCase& c) { return out << c.name; }

class V4SummaryLine : public ::testing::TestWithParam<SummaryCase> {};

// All cases share these counters, so "Nothing" shows that zero layers and no head give "none" even
// with bytes on the books. The large values exceed 32 bits, which catches narrowing in the
// formatting.
TEST_P(V4SummaryLine, ReadsExactly) {
    const SummaryCase& c = GetParam();
    DeepSeekV4PinnedTierMetrics m;
    m.pinnedLayerCount = c.layers;
    m.pinsOutputHead = c.head;
    m.residentBytes = 6000000000ULL;
    m.budgetBytes = pinnedWeightMaxBytes;
    m.bytesLoaded = 5;
    m.bytesServed = 7;
    m.servedCount = 3000000000LL;
    m.filledTensorCount = 4;
    EXPECT_EQ(m.summaryLine(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, V4SummaryLine,
    ::testing::Values(SummaryCase{"Nothing", 0, false, "[v4 pins] none"},
                      SummaryCase{"HeadOnly", 0, true,
                                  "[v4 pins] 0 layers + output head, 6000000000 B resident of 18446744073709551615 B "
                                  "budget, 5 B loaded / 7 B served over 3000000000 hits, 4 tensors held"},
                      SummaryCase{"OneLayer", 1, false,
                                  "[v4 pins] 1 layers, 6000000000 B resident of 18446744073709551615 B budget, 5 B "
                                  "loaded / 7 B served over 3000000000 hits, 4 tensors held"}),
    [](const auto& info) { return info.param.name; });

TEST(DeepSeekV4PinnedTierMetrics, JSONHasTheThirteenFieldsAllRequired) {
    DeepSeekV4PinnedWeightCache cache({4, 1}, 100, true);
    ASSERT_TRUE(cache.fillFloating(4, "attn_norm", plain(1), 10, 10));
    const DeepSeekV4PinnedTierMetrics m = cache.metrics();
    const nlohmann::json json = m;
    EXPECT_EQ(json.size(), 13U);
    EXPECT_EQ(json["pinnedLayers"], nlohmann::json::array({1, 4}));
    EXPECT_EQ(json.get<DeepSeekV4PinnedTierMetrics>(), m);
    // Drops one key at a time from a fresh copy, so each failure is due to that key alone, and the
    // key is printed if reading wrongly succeeds.
    for (const auto& [key, value] : json.items()) {
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_ANY_THROW((void)missing.get<DeepSeekV4PinnedTierMetrics>()) << key;
    }
}

}  // namespace
}  // namespace corvane
