/*
 * Checks the split of one pass's wall time into named terms and the line printed from them. The
 * Pass fixture holds a consistent set of figures; a test changes some of them, calls summary(),
 * and expects either terms or no summary at all.
 */
#include "kimi-k3/runner/K3PassSummary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace corvane {
namespace {

// The example pass: 2.5 s with inside terms 0.2, 0.1, 0.8, 0.6, 0.1, 0.05, 0.15 and beside 0.3, 2.4.
struct Pass {
    // Left at its defaults, so the figures below count in full as this pass's share.
    K3PassStart start;
    // Expert other is what remains of the phase: 1.5 - 0.8 - 0.6 = 0.1 s. The 3 is the gather
    // count and the 5 the I/O wait count.
    K3ExpertPhaseFigures experts{1.5, 0.8, 0.6, false, 3, 5, 0};
    DeterministicReadAheadMetrics readAhead;
    // Summed per list: layer total 1.2 + 1.2 = 2.4, reclaim 0.1 + 0.05 = 0.15, attention barrier
    // 0.03 + 0.02 = 0.05.
    K3PassLayerTimes layers{{1.2, 1.2}, {0.1, 0.05}, {0.03, 0.02}};
    std::optional<CodedRunRecord::Pass> coded;
    double seconds = 2.5;

    Pass() {
        readAhead.serialReadSeconds = 0.2;
        readAhead.prefetchWaitSeconds = 0.1;
        readAhead.stageReadSeconds = 0.3;
    }
    // Index 0 yields a prefill pass; the coded test's index 3 yields a decode pass.
    std::optional<RunPhaseSummary> summary(std::int64_t index = 0) const {
        return k3PassSummary(start, experts, readAhead, layers, index, coded, seconds);
    }
};

TEST(K3PassSummary, BuildsNineTermsAndTheExampleLine) {
    const auto summary = Pass().summary();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->passKind, RunPassKind::prefill);
    // Seven inside terms and two beside. The line's "other" is not stored among them: it is the
    // remainder, 2.5 - 2.0 = 0.50 s.
    EXPECT_EQ(summary->terms.size(), 9u);
    EXPECT_EQ(summary->terms[2].count, 5);
    EXPECT_EQ(summary->terms[3].count, 3);
    EXPECT_EQ(summary->terms[8].count, 2);
    EXPECT_EQ(k3PhaseLine(*summary),
              "[k3 phase] prefill pass = 0.20 s deterministicRead + 0.10 s stagerWait + 0.80 s expertIOWait + 0.60 s "
              "expertGatherCompute + 0.10 s expertOther + 0.05 s attentionBarrier + 0.15 s reclaim + 0.50 s other; "
              "beside: stagedRead 0.30 s, layerTotal 2.40 s");
}

TEST(K3PassSummary, ACodedPassAddsItsDecodeTerm) {
    Pass pass;
    pass.coded = CodedRunRecord::Pass{};
    pass.coded->decodeWorkerSeconds = 0.7;
    pass.coded->chunksDecoded = 9;
    const auto summary = pass.summary(3);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->passKind, RunPassKind::decode);
    EXPECT_EQ(summary->passIndex, 3);
    ASSERT_EQ(summary->terms.size(), 10u);
    EXPECT_EQ(summary->terms.back().name, "codedDecode");
    EXPECT_EQ(summary->terms.back().count, 9);
    // Being beside the pass, its 0.7 s does not reduce "other".
    EXPECT_FALSE(summary->terms.back().isInsidePass);
    // rfind from position 0 matches at the start or not at all, making this a prefix check.
    EXPECT_EQ(k3PhaseLine(*summary).rfind("[k3 phase] decode pass = ", 0), 0u);
}

struct DropCase {
    std::string name;
    void (*spoil)(Pass&);
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in DropCase's namespace.
void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

class K3PassSummaryDropped : public ::testing::TestWithParam<DropCase> {};

TEST_P(K3PassSummaryDropped, UntrustworthyAccountingGivesNoSummary) {
    Pass pass;
    GetParam().spoil(pass);
    EXPECT_FALSE(pass.summary().has_value());
}

// Every case spoils a fresh, valid Pass. A start count of 4 exceeds the current 3, 1.9 s is less
// than the 2.0 s of inside terms, and expert other at -0.000002 s is past the tolerance that the
// next test stays within.
INSTANTIATE_TEST_SUITE_P(
    Cases, K3PassSummaryDropped,
    ::testing::Values(DropCase{"ZeroSeconds", [](Pass& p) { p.seconds = 0; }},
                      DropCase{"NaNSeconds", [](Pass& p) { p.seconds = std::nan(""); }},
                      DropCase{"StartOverflowed", [](Pass& p) { p.start.accountingOverflowed = true; }},
                      DropCase{"TimingOverflowedNow", [](Pass& p) { p.experts.timingAccountingOverflowed = true; }},
                      DropCase{"ReadAheadOverflowedNow", [](Pass& p) { p.readAhead.accountingOverflowed = true; }},
                      DropCase{"ExpertOtherBelowTolerance", [](Pass& p) { p.experts.phaseSeconds = 1.4 - 0.000002; }},
                      DropCase{"CountWentBackwards", [](Pass& p) { p.start.gatherCallCount = 4; }},
                      DropCase{"TermsExceedThePass", [](Pass& p) { p.seconds = 1.9; }},
                      DropCase{"LayerTimeNotFinite", [](Pass& p) { p.layers.layerSeconds = {std::nan("")}; }}),
    [](const auto& info) { return info.param.name; });

TEST(K3PassSummary, TinyNegativeTermsAreKeptAsZero) {
    Pass pass;
    pass.experts.phaseSeconds = 1.4 - 0.0000005;  // expert other -0.0000005 s
    const auto summary = pass.summary();
    ASSERT_TRUE(summary.has_value());
    // Exact equality holds because the small negative is clamped, not merely rounded when printed.
    EXPECT_EQ(summary->terms[4].seconds, 0.0);
}

TEST(K3PassSummary, TermsJustOverThePassShowANegativeOther) {
    Pass pass;
    pass.seconds = 2.0 - 0.0000005;  // inside terms sum to 2.0
    const auto summary = pass.summary();
    ASSERT_TRUE(summary.has_value());
    // Unlike expert other, the remainder is not clamped: -0.0000005 s keeps its sign when printed
    // to two decimals.
    EXPECT_NE(k3PhaseLine(*summary).find(" + -0.00 s other;"), std::string::npos);
}

}  // namespace
}  // namespace corvane
