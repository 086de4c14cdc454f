/*
 * Checks the figures derived from a set of read-ahead counters, their JSON form, and the JSON
 * names of the outcome values. The table-driven cases start from default counters, change only the
 * fields they are about, and compare two ratios and a balance check with hand-computed results.
 * The JSON tests encode one filled-in sample, then alter either the object or its JSON to show
 * which keys are optional, which are required and which values are refused. No state passes
 * between tests, since each builds its own metrics.
 */
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "experts/readahead/DeterministicReadAheadMetrics.hpp"
#include "experts/readahead/DeterministicReadAheadOutcome.hpp"
#include "platform/json/JSONText.hpp"

namespace corvane {
namespace {

// The largest 64-bit count; adding a single byte to it no longer fits, which SumOverflows relies
// on.
constexpr std::uint64_t readAheadMaxBytes = std::numeric_limits<std::uint64_t>::max();

// One row of the table: the counters, and what the three derived methods must return for them.
struct DerivedCase {
    std::string name;
    DeterministicReadAheadMetrics metrics;
    double overlapEfficiency;
    double stagedByteUtilisation;
    bool balanced;
};

// GoogleTest prints a parameter through this operator, so a failing case shows its name rather
// than a dump of the object.
std::ostream& operator<<(std::ostream& out, const DerivedCase& c) { return out << c.name; }

// Runs the change on default metrics, so a case spells out only the counters that matter to it and
// leaves the others at their defaults. The auto&& parameter makes this a template that accepts
// each case's own lambda type.
DeterministicReadAheadMetrics readAheadMetricsWith(auto&& change) {
    DeterministicReadAheadMetrics m;
    change(m);
    return m;
}

class ReadAheadDerivedValues : public ::testing::TestWithParam<DerivedCase> {};

// Calls the derived methods on the stored counters; nothing is cached in the case, so a row fails
// only for its own numbers.
TEST_P(ReadAheadDerivedValues, FollowFromTheCounters) {
    const DerivedCase& c = GetParam();
    EXPECT_DOUBLE_EQ(c.metrics.overlapEfficiency(), c.overlapEfficiency);
    EXPECT_DOUBLE_EQ(c.metrics.stagedByteUtilisation(), c.stagedByteUtilisation);
    EXPECT_EQ(c.metrics.isAccountingBalanced(), c.balanced);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadDerivedValues,
                         ::testing::Values(DerivedCase{"Empty", DeterministicReadAheadMetrics::empty(), 0, 0, true},
                                           DerivedCase{"QuarterOfTheReadWaited", readAheadMetricsWith([](auto& m) {
                                                           // Half a second of waiting out of two seconds of
                                                           // reading: 1 - 0.5 / 2.0 = 0.75.
                                                           m.stageReadSeconds = 2.0;
                                                           m.prefetchWaitSeconds = 0.5;
                                                       }),
                                                       0.75, 0, true},
                                           DerivedCase{"WaitLongerThanTheRead", readAheadMetricsWith([](auto& m) {
                                                           // The plain formula would give 1 - 3.0 / 1.0 = -2;
                                                           // the efficiency must stop at 0 instead of going
                                                           // negative.
                                                           m.stageReadSeconds = 1.0;
                                                           m.prefetchWaitSeconds = 3.0;
                                                       }),
                                                       0, 0, true},
                                           DerivedCase{"ThreeWaysAddUp", readAheadMetricsWith([](auto& m) {
                                                           // Staged bytes must equal materialised plus
                                                           // discarded plus outstanding: 60 + 30 + 10 = 100.
                                                           // Utilisation is the materialised share, 60 / 100 =
                                                           // 0.6.
                                                           m.stagedBytes = 100;
                                                           m.materialisedStagedBytes = 60;
                                                           m.discardedStagedBytes = 30;
                                                           m.outstandingStagedBytes = 10;
                                                       }),
                                                       0, 0.6, true},
                                           DerivedCase{"AByteUnaccounted", readAheadMetricsWith([](auto& m) {
                                                           m.stagedBytes = 100;
                                                           m.materialisedStagedBytes = 60;
                                                           m.discardedStagedBytes = 30;
                                                           // The parts now add up to 99 of 100 bytes, so the
                                                           // balance fails, while utilisation stays 0.6 because
                                                           // it does not depend on the outstanding bytes.
                                                           m.outstandingStagedBytes = 9;
                                                       }),
                                                       0, 0.6, false},
                                           DerivedCase{"SumOverflows", readAheadMetricsWith([](auto& m) {
                                                           // The parts exceed the 64-bit range by one, so the
                                                           // sum cannot be represented and the accounting must
                                                           // count as unbalanced. Utilisation divides two equal
                                                           // values and is still 1.
                                                           m.stagedBytes = readAheadMaxBytes;
                                                           m.materialisedStagedBytes = readAheadMaxBytes;
                                                           m.discardedStagedBytes = 1;
                                                       }),
                                                       0, 1, false},
                                           DerivedCase{"OverflowFlagged", readAheadMetricsWith([](auto& m) {
                                                           // With all byte counters at zero the sums would
                                                           // agree, so the flag alone has to make the balance
                                                           // false.
                                                           m.accountingOverflowed = true;
                                                       }),
                                                       0, 0, false}),
                         [](const auto& info) { return info.param.name; });

// The counters are consistent with each other: 150 + 150 + 0 makes the 300 staged bytes, and the
// per-layer waits add up to the 0.5 s total. The derived values are 0.75 and 0.5. The fractions
// used are exact in binary, so their printed text is predictable.
DeterministicReadAheadMetrics sample() {
    DeterministicReadAheadMetrics m;
    m.depth = 1;
    m.declaredBudgetBytes = 1000;
    m.reserveBytes = 10;
    m.stagedLayerCount = 3;
    m.skippedLayerCount = 1;
    m.pinnedSkippedLayerCount = 2;
    m.missedLayerCount = 1;
    m.missedTensorCount = 4;
    m.unusedStagedTensorCount = 5;
    m.stagedBytes = 300;
    m.peakStagedBytes = 100;
    m.outstandingStagedBytes = 0;
    m.materialisedStagedBytes = 150;
    m.discardedStagedBytes = 150;
    m.prefetchWaitSeconds = 0.5;
    m.stageReadSeconds = 2.0;
    m.serialReadSeconds = 0.25;
    m.waitSecondsByLayer = {0.0, 0.5};
    m.errorCount = 1;
    m.firstError = "cannot read";
    return m;
}

TEST(DeterministicReadAheadMetricsJSON, WritesTheFieldsInOrderThenTheDerivedValues) {
    // ordered_json keeps insertion order; a plain nlohmann::json would sort the keys and hide a
    // change of field order.
    const nlohmann::ordered_json json = sample();
    EXPECT_EQ(jsonText(json),
              R"({"depth":1,"declaredBudgetBytes":1000,"reserveBytes":10,"stagedLayerCount":3,"skippedLayerCount":1,)"
              R"("pinnedSkippedLayerCount":2,"missedLayerCount":1,"missedTensorCount":4,"unusedStagedTensorCount":5,)"
              R"("stagedBytes":300,"peakStagedBytes":100,"outstandingStagedBytes":0,"materialisedStagedBytes":150,)"
              R"("discardedStagedBytes":150,"accountingOverflowed":false,"prefetchWaitSeconds":0.5,)"
              R"("stageReadSeconds":2.0,"serialReadSeconds":0.25,"waitSecondsByLayer":[0.0,0.5],"errorCount":1,)"
              R"("firstError":"cannot read","overlapEfficiency":0.75,"stagedByteUtilisation":0.5})");
}

TEST(DeterministicReadAheadMetricsJSON, RoundTripsAndLeavesOutAnAbsentError) {
    DeterministicReadAheadMetrics m = sample();
    // The encoded object also carries the derived values, so this shows that decoding tolerates
    // them.
    EXPECT_EQ(nlohmann::json(m).get<DeterministicReadAheadMetrics>(), m);
    // An unset error must drop the key altogether instead of writing null, and decode back to an
    // unset error.
    m.firstError.reset();
    const nlohmann::json json = m;
    EXPECT_FALSE(json.contains("firstError"));
    EXPECT_EQ(json.get<DeterministicReadAheadMetrics>(), m);
}

TEST(DeterministicReadAheadMetricsJSON, DecodingDefaultsTheFlagAndIgnoresDerivedKeys) {
    nlohmann::json json = sample();
    json.erase("accountingOverflowed");
    json.erase("firstError");
    // 12 contradicts the stored times. The decoded object must ignore it and compute 0.75 again
    // from 0.5 and 2.0 seconds.
    json["overlapEfficiency"] = 12;
    const auto decoded = json.get<DeterministicReadAheadMetrics>();
    EXPECT_FALSE(decoded.accountingOverflowed);
    EXPECT_EQ(decoded.firstError, std::nullopt);
    EXPECT_DOUBLE_EQ(decoded.overlapEfficiency(), 0.75);
}

// Unlike the overflow flag and the error text, this field has no default: its absence raises an
// error rather than reading as zero.
TEST(DeterministicReadAheadMetricsJSON, AMissingStoredFieldIsRefused) {
    nlohmann::json json = sample();
    json.erase("serialReadSeconds");
    EXPECT_THROW((void)json.get<DeterministicReadAheadMetrics>(), StrictReadError);
}

TEST(DeterministicReadAheadMetricsJSON, ANonFiniteTimeIsRefused) {
    DeterministicReadAheadMetrics m = sample();
    // JSON has no NaN, and nlohmann would write it as null. The conversion has to throw first,
    // even for a value inside the per-layer array.
    m.waitSecondsByLayer[1] = std::nan("");
    EXPECT_THROW((void)nlohmann::json(m), JSONEncodingError);
}

// Each name is checked in both directions, so renaming one breaks the stored form visibly.
TEST(DeterministicReadAheadOutcome, CodesAsItsName) {
    for (const auto& [outcome, name] : std::vector<std::pair<DeterministicReadAheadOutcome, std::string>>{
             {DeterministicReadAheadOutcome::serial, "serial"},
             {DeterministicReadAheadOutcome::staged, "staged"},
             {DeterministicReadAheadOutcome::skipped, "skipped"},
             {DeterministicReadAheadOutcome::pinned, "pinned"},
             {DeterministicReadAheadOutcome::missed, "missed"}}) {
        EXPECT_EQ(nlohmann::json(outcome), name);
        EXPECT_EQ(nlohmann::json(name).get<DeterministicReadAheadOutcome>(), outcome);
    }
    // An unknown name must throw rather than fall back to one of the known outcomes.
    EXPECT_THROW((void)nlohmann::json("later").get<DeterministicReadAheadOutcome>(), StrictReadError);
}

}  // namespace
}  // namespace corvane
