/*
 * Checks a cache that holds the raw tensors of pinned layers and hands them out as arrays,
 * together with the metrics that account for its bytes. Small two-tensor layers of 24 bytes are
 * filled, served and released, and after each sequence a metrics snapshot is compared with
 * hand-computed totals. The second half needs no cache: it edits one balanced snapshot to break a
 * single accounting rule at a time, then fixes the summary text and the JSON form.
 */
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "experts/pinned/PinnedLayerCache.hpp"
#include "tensor/core/Half.hpp"

namespace corvane {
namespace {

// A 1 x 4 tensor of `value` in `dtype`.
RawTensor tensorOf(const std::string& name, float value, tensor::Dtype dtype = tensor::float32) {
    RawTensor raw = RawTensor::allocate(name, 1, 4, dtype);
    for (int i = 0; i < 4; ++i) {
        // Any dtype other than float32 is written as bfloat16 with a 2-byte step, so callers may
        // pass just these two.
        if (dtype == tensor::float32) {
            std::memcpy(raw.data() + i * 4, &value, 4);
        } else {
            const tensor::bfloat16_t half(value);
            std::memcpy(raw.data() + i * 2, &half, 2);
        }
    }
    return raw;
}

// One 24-byte layer in mixed precision. The norm holds value + 1, so mixing up the two tensors
// shows in the values as well as in the dtype.
std::map<std::string, RawTensor> layerOf(float value) {
    std::map<std::string, RawTensor> tensors;
    tensors.emplace("wq", tensorOf("wq", value));                            // 16 bytes
    tensors.emplace("norm", tensorOf("norm", value + 1, tensor::bfloat16));  // 8 bytes
    return tensors;
}

TEST(PinnedLayerCache, FillingTwiceChangesNothing) {
    PinnedLayerCache cache({3}, 100);
    cache.fill(3, layerOf(1));
    // The second fill carries 9s and is dropped whole: the bytes stay at 24 rather than 48, and
    // serving still yields the 1 from the first fill.
    cache.fill(3, layerOf(9));
    const PinnedTierMetrics m = cache.metrics();
    EXPECT_EQ(m.filledLayerCount, 1);
    EXPECT_EQ(m.bytesLoaded, 24U);
    EXPECT_EQ(m.residentBytes, 24U);
    EXPECT_EQ(cache.serve(3, "wq", false)->data<float>()[0], 1.0f);
}

TEST(PinnedLayerCache, ServingTwiceGivesTwoArraysAndKeepsTheBytes) {
    PinnedLayerCache cache({3}, 100);
    cache.fill(3, layerOf(2));
    // Each round hands out 16 + 8 = 24 bytes. The first round is booked in bytesChargedAsRead, the
    // second in bytesServed, and bytesWidened is their sum, 48.
    for (const bool chargedAsRead : {true, false}) {
        const auto wq = cache.serve(3, "wq", chargedAsRead);
        const auto norm = cache.serve(3, "norm", chargedAsRead);
        // Must stop the test here, since the lines below dereference both optionals.
        ASSERT_TRUE(wq && norm);
        // Each as stored: the kernels read BF16 as it is.
        EXPECT_EQ(wq->dtype(), tensor::float32);
        EXPECT_EQ(norm->dtype(), tensor::bfloat16);
        EXPECT_EQ(wq->data<float>()[3], 2.0f);
        EXPECT_EQ(static_cast<float>(norm->data<tensor::bfloat16_t>()[3]), 3.0f);
    }
    // Passes are counted by this call alone: the two rounds above made 4 hits but leave
    // servedLayerCount for it to raise to 1.
    cache.noteServedPass();
    const PinnedTierMetrics m = cache.metrics();
    EXPECT_EQ(m.hitCount, 4);
    EXPECT_EQ(m.bytesChargedAsRead, 24U);
    EXPECT_EQ(m.bytesServed, 24U);
    EXPECT_EQ(m.bytesWidened(), 48U);
    EXPECT_EQ(m.residentBytes, 24U);
    EXPECT_EQ(m.servedLayerCount, 1);
    EXPECT_TRUE(m.isAccountingBalanced());
    // Every pass reads the held bytes where they lie: no pass copies a pinned layer.
    EXPECT_EQ(cache.serve(3, "wq", false)->data<float>(), cache.serve(3, "wq", false)->data<float>());
}

// Layer 5 is pinned but not filled, so asking for it is no miss. Layer 3 is held, so an unknown
// name there is one. Neither lookup counts as a hit.
TEST(PinnedLayerCache, MissesCountOnlyForHeldLayers) {
    PinnedLayerCache cache({3, 5}, 100);
    cache.fill(3, layerOf(2));
    EXPECT_EQ(cache.serve(5, "wq", false), std::nullopt);
    EXPECT_EQ(cache.metrics().missedTensorCount, 0);
    EXPECT_EQ(cache.serve(3, "wk", false), std::nullopt);
    EXPECT_EQ(cache.metrics().missedTensorCount, 1);
    EXPECT_EQ(cache.metrics().hitCount, 0);
}

// Two layers of 24 bytes move from resident to freed, which keeps resident + freed equal to
// loaded: 0 + 48 = 48. The layers stay pinned after release although they are no longer held.
TEST(PinnedLayerCache, ReleaseAllFreesEverythingLoaded) {
    PinnedLayerCache cache({3, 5}, 100);
    cache.fill(3, layerOf(2));
    cache.fill(5, layerOf(4));
    cache.releaseAll();
    const PinnedTierMetrics m = cache.metrics();
    EXPECT_EQ(m.residentBytes, 0U);
    EXPECT_EQ(m.freedBytes, 48U);
    EXPECT_EQ(m.freedBytes, m.bytesLoaded);
    EXPECT_TRUE(m.isAccountingBalanced());
    EXPECT_EQ(cache.serve(3, "wq", false), std::nullopt);
    EXPECT_FALSE(cache.holds(3));
    EXPECT_TRUE(cache.pins(3));
}

TEST(PinnedLayerCache, ReportsItsPinnedSetAscending) {
    PinnedLayerCache cache({9, 2, 5}, 77);
    const PinnedTierMetrics m = cache.metrics();
    EXPECT_EQ(m.pinnedLayerCount, 3);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(m.pinnedLayers, (std::vector<std::int64_t>{2, 5, 9}));
    EXPECT_EQ(m.budgetBytes, 77U);
    EXPECT_TRUE(m.isAccountingBalanced());
}

struct BalanceCase {
    std::string name;
    PinnedTierMetrics metrics;
    bool balanced;
};

std::ostream& operator<<(std::ostream& out, const BalanceCase& c) { return out << c.name; }

// Satisfies the rules with room to break each: 60 resident + 40 freed = 100 loaded, and the 100
// charged as reads do not exceed what was loaded. Changing a figure here can alter what the cases
// below prove.
PinnedTierMetrics balancedSample() {
    PinnedTierMetrics m;
    m.pinnedLayerCount = 1;
    m.pinnedLayers = {4};
    m.residentBytes = 60;
    m.freedBytes = 40;
    m.bytesLoaded = 100;
    m.bytesServed = 300;
    m.bytesChargedAsRead = 100;
    return m;
}

// Applies one edit to a fresh balanced sample, so a case fails the check for that edit and nothing
// left over from another case.
PinnedTierMetrics changed(auto&& change) {
    PinnedTierMetrics m = balancedSample();
    change(m);
    return m;
}

class PinnedTierBalance : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(PinnedTierBalance, ChecksEveryRule) {
    EXPECT_EQ(GetParam().metrics.isAccountingBalanced(), GetParam().balanced);
}

constexpr std::uint64_t pinnedLayerMaxBytes = std::numeric_limits<std::uint64_t>::max();

// The cases at the maximum make a sum wrap: max + 40 resident and freed bytes, or max + 100 handed
// out. The raised flag alone unbalances a snapshot whose sums still agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinnedTierBalance,
    ::testing::Values(BalanceCase{"Balanced", balancedSample(), true},
                      BalanceCase{"OverflowFlagged", changed([](auto& m) { m.accountingOverflowed = true; }), false},
                      BalanceCase{"ResidentPlusFreedShort", changed([](auto& m) { m.freedBytes = 39; }), false},
                      BalanceCase{"ResidentPlusFreedOverflows",
                                  changed([](auto& m) { m.residentBytes = pinnedLayerMaxBytes; }), false},
                      BalanceCase{"HandedOutOverflows", changed([](auto& m) { m.bytesServed = pinnedLayerMaxBytes; }),
                                  false},
                      BalanceCase{"ChargedMoreThanLoaded", changed([](auto& m) { m.bytesChargedAsRead = 101; }), false},
                      BalanceCase{"ServedFromNothing", changed([](auto& m) {
                                      // Zeroes the other totals so that 0 + 0 = 0 and 0 charged of
                                      // 0 loaded both hold. What remains is 300 bytes served from
                                      // a cache that loaded none.
                                      m.residentBytes = m.freedBytes = m.bytesLoaded = m.bytesChargedAsRead = 0;
                                  }),
                                  false}),
    [](const auto& info) { return info.param.name; });

// A default snapshot collapses to "none". The budget and the pass count exceed 32 bits, so a
// narrowed number would change the text.
TEST(PinnedTierMetrics, SummaryLines) {
    EXPECT_EQ(PinnedTierMetrics::empty().summaryLine(), "[pins] none");
    PinnedTierMetrics m = balancedSample();
    m.budgetBytes = 5000000000ULL;
    m.hitCount = 7;
    m.filledLayerCount = 1;
    m.servedLayerCount = 6000000000LL;
    EXPECT_EQ(m.summaryLine(),
              "[pins] 1 layers, 60 B resident of 5000000000 B budget, 100 B loaded / 300 B served, 7 hits over 1 "
              "filled + 6000000000 served passes");
}

TEST(PinnedTierMetrics, JSONKeepsItsKeyOrderAndDefaultsTheFlag) {
    PinnedTierMetrics m = balancedSample();
    // ordered_json keeps insertion order, which the key comparison needs; the plain json type
    // sorts its keys.
    const nlohmann::ordered_json json = m;
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"pinnedLayerCount", "pinnedLayers", "budgetBytes", "residentBytes",
                                              "freedBytes", "bytesLoaded", "bytesServed", "bytesChargedAsRead",
                                              "hitCount", "missedTensorCount", "filledLayerCount", "servedLayerCount",
                                              "accountingOverflowed", "bytesWidened", "isAccountingBalanced"}));
    // Derived, not stored: 300 served + 100 charged as read.
    EXPECT_EQ(json["bytesWidened"], 400);
    EXPECT_EQ(json["isAccountingBalanced"], true);

    // The flag may be absent and reads as false, matching m. The stored balance verdict is ignored
    // on reading, so a wrong false there still gives an equal snapshot.
    nlohmann::json plain = m;
    plain.erase("accountingOverflowed");
    plain["isAccountingBalanced"] = false;
    EXPECT_EQ(plain.get<PinnedTierMetrics>(), m);
    // A missing counter, unlike the missing flag, is an error rather than a zero.
    plain.erase("hitCount");
    EXPECT_THROW((void)plain.get<PinnedTierMetrics>(), StrictReadError);
}

}  // namespace
}  // namespace corvane
