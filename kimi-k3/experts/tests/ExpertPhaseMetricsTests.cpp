/*
 * Checks the account of an expert phase from a hand-filled value whose numbers agree with one
 * another, so each expected result can be worked out on paper. One group of tests sends the
 * account through JSON and back, or breaks the document and expects a StrictReadError. Another
 * reads the derived values, and the consistency checks then accept the sample and refuse copies
 * with one thing changed. The last group is parameterised and compares the printed summary with
 * whole golden lines. A number changed in the shared sample moves expectations in nearly all of
 * these groups.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"
#include "kimi-k3/experts/testing/ExpertPhaseMetricsChecks.hpp"
#include "kimi-k3/experts/testing/ExpertPhaseMetricsReading.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

// The totals equal the sums over the two layers: 2.5 + 1.5 = 4 s of phase, 1.5 + 0.5 = 2 s of
// wait, 70 + 50 = 120 dispatches, 20 + 10 = 30 reads. Change a total and its layer entries
// together, or perLayerMatchesTotals fails on the untouched sample.
ExpertPhaseMetrics sample() {
    ExpertPhaseMetrics m;
    // Differs from the default granularity, per-expert-contiguous, so a read that dropped the
    // key's value would show up in the round trip.
    m.granularity = "per-tile";
    m.queueDepth = 4;
    m.readAhead = 2;
    m.expertsPerDispatch = 4;
    m.prefetchExpertsAhead = 2;
    m.poolSlotCount = 14;
    m.poolSlotBytes = 1 << 20;
    // Fourteen slots of 1 MiB, which the full summary line prints as 14.0 MiB.
    m.poolBudgetBytes = 14 << 20;
    m.gatherCallCount = 9;
    m.dispatchCount = 120;
    m.expertReadCount = 30;
    // 1.5 * 2^30 bytes. Requested and read are equal here, which byteAccountingBalances needs with
    // the overflow flag clear.
    m.expertBytesRequested = 1610612736;
    m.expertBytesRead = 1610612736;
    m.readErrorCount = 0;
    m.phaseSeconds = 4;
    m.ioWaitSeconds = 2;
    m.gatherComputeSeconds = 1;
    m.fetchBusySeconds = 5;
    m.backpressureStallSeconds = 0.25;
    m.backpressureStallCount = 3;
    // Half of the fourteen slots, hence the occupancy of 0.5 expected below.
    m.poolPeakInUseSlots = 7;
    m.poolPeakInUseBytes = 7 << 20;
    m.poolFaults = {"a fault"};
    m.perLayer = {{1, 2.5, 1.5, 0.5, 70, 20, 1073741824}, {2, 1.5, 0.5, 0.5, 50, 10, 536870912}};
    return m;
}

TEST(ExpertPhaseMetrics, NamesTheReadGranularityByItsRawText) {
    EXPECT_EQ(expertReadGranularityText(ExpertFetchGranularity::perTile), "per-tile");
    EXPECT_EQ(expertReadGranularityText(ExpertFetchGranularity::perExpert), "per-expert-contiguous");
}

// The expected document has no uncachedReads key, so an account that never set it must leave the
// key out and not write a null. The derived values are written too, and come out as 0.0 on an
// empty account.
TEST(ExpertPhaseMetrics, TheEmptyAccountEncodesItsDefaults) {
    // Compared as written (sorted keys), so that an integer written as a real fails.
    EXPECT_EQ(
        nlohmann::json(ExpertPhaseMetrics{}).dump(),
        nlohmann::json::parse(
            R"({"granularity":"per-expert-contiguous","queueDepth":0,"readAhead":0,"expertsPerDispatch":1,)"
            R"("prefetchExpertsAhead":0,"poolSlotCount":0,"poolSlotBytes":0,"poolBudgetBytes":0,"gatherCallCount":0,)"
            R"("dispatchCount":0,"expertReadCount":0,"expertBytesRequested":0,"expertBytesRead":0,)"
            R"("byteAccountingOverflowed":false,"readErrorCount":0,"phaseSeconds":0.0,"ioWaitSeconds":0.0,)"
            R"("gatherComputeSeconds":0.0,"timingAccountingOverflowed":false,"fetchBusySeconds":0.0,)"
            R"("backpressureStallSeconds":0.0,"backpressureStallCount":0,"poolPeakInUseSlots":0,)"
            R"("poolPeakInUseBytes":0,"poolFaults":[],"perLayer":[],"unattributedSeconds":0.0,"ioWaitFraction":0.0,)"
            R"("gatherComputeFraction":0.0,"fetchConcurrency":0.0,"ioWaitBytesPerSecond":0.0,)"
            R"("poolOccupancyFraction":0.0})")
            .dump());
}

// Derived values are written for readers of the document but are not taken back from it. The
// planted 0.99 and 7 are ignored, and the read account gives 2 / 4 = 0.5 and 7 / 14 = 0.5 from its
// own fields.
TEST(ExpertPhaseMetrics, RoundTripsDefaultingTheFlagsAndRecomputingDerivedValues) {
    const ExpertPhaseMetrics m = sample();
    nlohmann::json document = m;
    EXPECT_EQ(document.get<ExpertPhaseMetrics>(), m);
    // The two overflow flags may be absent and then read as false, which is what the sample holds,
    // so equality still stands.
    document.erase("byteAccountingOverflowed");
    document.erase("timingAccountingOverflowed");
    document["ioWaitFraction"] = 0.99;
    document["poolOccupancyFraction"] = 7;
    const auto read = document.get<ExpertPhaseMetrics>();
    EXPECT_EQ(read, m);
    EXPECT_DOUBLE_EQ(read.ioWaitFraction(), 0.5);
    EXPECT_DOUBLE_EQ(read.poolOccupancyFraction(), 0.5);

    // Flags set to true and a filled uncachedReads differ from their defaults, so this round trip
    // proves that they are really written and read.
    ExpertPhaseMetrics flagged = m;
    flagged.byteAccountingOverflowed = true;
    flagged.timingAccountingOverflowed = true;
    flagged.uncachedReads = UncachedReadRoutes{3, 3 << 20, 1, 100};
    EXPECT_EQ(nlohmann::json(flagged).get<ExpertPhaseMetrics>(), flagged);
}

// Each case starts from a fresh sample, so exactly one fault is present when the read throws.
TEST(ExpertPhaseMetrics, AMissingOrMistypedKeyFailsTheRead) {
    nlohmann::json document = sample();
    document.erase("dispatchCount");
    EXPECT_THROW((void)document.get<ExpertPhaseMetrics>(), StrictReadError);
    document = sample();
    // Strictness reaches into the layer entries as well as the top level.
    document["perLayer"][0].erase("bytesRequested");
    EXPECT_THROW((void)document.get<ExpertPhaseMetrics>(), StrictReadError);
    document = sample();
    document["granularity"] = 3;
    EXPECT_THROW((void)document.get<ExpertPhaseMetrics>(), StrictReadError);
}

TEST(ExpertPhaseMetrics, DerivedValuesGuardTheirDenominators) {
    ExpertPhaseMetrics m = sample();
    // What neither waiting nor gathering explains: 4 - 2 - 1 = 1 s.
    EXPECT_DOUBLE_EQ(m.unattributedSeconds(), 1);
    EXPECT_DOUBLE_EQ(m.gatherComputeFraction(), 0.25);
    // Fetch busy time is divided by the time waited, not by the phase: 5 / 2 = 2.5, where the
    // phase would give 1.25.
    EXPECT_DOUBLE_EQ(m.fetchConcurrency(), 2.5);
    // 1610612736 bytes over 2 s of waiting.
    EXPECT_DOUBLE_EQ(m.ioWaitBytesPerSecond(), 805306368);
    EXPECT_DOUBLE_EQ(m.perLayer[0].unattributedSeconds(), 0.5);
    // Clears the three denominators while the numerators stay non-zero, so an unguarded division
    // would give infinity here and not 0.
    m.ioWaitSeconds = 0;
    m.phaseSeconds = 0;
    m.poolSlotCount = 0;
    EXPECT_EQ(m.fetchConcurrency(), 0);
    EXPECT_EQ(m.ioWaitBytesPerSecond(), 0);
    EXPECT_EQ(m.ioWaitFraction(), 0);
    EXPECT_EQ(m.gatherComputeFraction(), 0);
    EXPECT_EQ(m.poolOccupancyFraction(), 0);
}

TEST(ExpertPhaseMetrics, ConsistencyChecks) {
    ExpertPhaseMetrics m = sample();
    EXPECT_TRUE(timingIsConsistent(m));
    EXPECT_TRUE(byteAccountingBalances(m));
    EXPECT_TRUE(perLayerMatchesTotals(m));

    // Wait and gather add up to 3 s, and the phase may fall short of that only by a small
    // tolerance: half a microsecond passes, two microseconds do not.
    m.phaseSeconds = 3 - 0.0000005;
    EXPECT_TRUE(timingIsConsistent(m));
    m.phaseSeconds = 3 - 0.000002;
    EXPECT_FALSE(timingIsConsistent(m));
    m = sample();
    // The flag alone fails the check, although the seconds still add up.
    m.timingAccountingOverflowed = true;
    EXPECT_FALSE(timingIsConsistent(m));

    m = sample();
    m.expertBytesRead -= 1;
    EXPECT_FALSE(byteAccountingBalances(m));
    m = sample();
    // An overflowed byte count spoils both checks that rest on bytes, even with the numbers left
    // as they were.
    m.byteAccountingOverflowed = true;
    EXPECT_FALSE(byteAccountingBalances(m));
    EXPECT_FALSE(perLayerMatchesTotals(m));
    m = sample();
    // 20 + 11 = 31 reads against a total of 30.
    m.perLayer[1].readCount = 11;
    EXPECT_FALSE(perLayerMatchesTotals(m));
    m = sample();
    // Adding the largest 64-bit value to the first layer's 1073741824 cannot be represented, so
    // the layer sum has to be refused.
    m.perLayer[1].bytesRequested = ~std::uint64_t{0};
    EXPECT_FALSE(perLayerMatchesTotals(m));
}

// A metrics value and the summary line it must print.
struct SummaryCase {
    std::string name;
    ExpertPhaseMetrics metrics;
    std::string line;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const SummaryCase& c, std::ostream* out) { *out << c.name; }

class SummaryLines : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryLines, PrintTheGoldenLine) { EXPECT_EQ(GetParam().metrics.summaryLine(), GetParam().line); }

// Starts from the empty account, so a summary case differs from the EmptyAccount line only in what
// its change touches.
ExpertPhaseMetrics with(const std::function<void(ExpertPhaseMetrics&)>& change) {
    ExpertPhaseMetrics m;
    change(m);
    return m;
}

// The golden lines fix the rounding and the units. A stall of 0.25 s prints as 0.2, sizes use
// binary units (1.5 GiB), and the rate uses decimal ones: 805306368 B/s prints as 0.81 GB/s. A
// wait without a phase keeps its negative remainder of -0.5 s and shows 0%.
INSTANTIATE_TEST_SUITE_P(
    ExpertPhaseMetrics, SummaryLines,
    ::testing::Values(
        SummaryCase{"EmptyAccount", ExpertPhaseMetrics{},
                    "[expert] 0.0 s phase = 0.0 s ioWait (0%) + 0.0 s gather (0%) + 0.0 s other; 0 dispatches, 0 "
                    "reads, 0 B read at 0.00 GB/s waited; fetch busy 0.0 s (0.00x), backpressure 0.0 s over 0 stalls; "
                    "pool 0/0 slots (0 B)"},
        SummaryCase{"FullAccount", sample(),
                    "[expert] 4.0 s phase = 2.0 s ioWait (50%) + 1.0 s gather (25%) + 1.0 s other; 120 dispatches, 30 "
                    "reads, 1.5 GiB read at 0.81 GB/s waited; fetch busy 5.0 s (2.50x), backpressure 0.2 s over 3 "
                    "stalls; pool 7/14 slots (14.0 MiB)"},
        SummaryCase{"NoPhaseButAWait", with([](auto& m) { m.ioWaitSeconds = 0.5; }),
                    "[expert] 0.0 s phase = 0.5 s ioWait (0%) + 0.0 s gather (0%) + -0.5 s other; 0 dispatches, 0 "
                    "reads, 0 B read at 0.00 GB/s waited; fetch busy 0.0 s (0.00x), backpressure 0.0 s over 0 stalls; "
                    "pool 0/0 slots (0 B)"},
        SummaryCase{"BytesBelowAKibibyte", with([](auto& m) {
                        // One byte below the step to KiB, with the budget exactly on it: 1023 B
                        // against 1.0 KiB in the same line.
                        m.expertBytesRead = 1023;
                        m.poolBudgetBytes = 1024;
                    }),
                    "[expert] 0.0 s phase = 0.0 s ioWait (0%) + 0.0 s gather (0%) + 0.0 s other; 0 dispatches, 0 "
                    "reads, 1023 B read at 0.00 GB/s waited; fetch busy 0.0 s (0.00x), backpressure 0.0 s over 0 "
                    "stalls; pool 0/0 slots (1.0 KiB)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
