/*
 * Checks the snapshot of phase times and counts: its JSON form, the difference of two snapshots,
 * the consistency check and the text lines and summaries made from it. The length of the pass is
 * not measured with the phases but added afterwards, and shares, the unattributed rest and the run
 * summary exist only once it is there. Consistency means that the expert sub-phases fit into the
 * expert phase and the phases into the pass, within a small tolerance. An inconsistent snapshot
 * can still be subtracted and summarised; overflow or a falling value, in contrast, gives no
 * difference.
 */
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "platform/json/JSONText.hpp"

namespace corvane {
namespace {

using M = DeepSeekV4PhaseMetrics;

// Every numeric field set to a distinct value: the i-th (from 1) count i, the i-th seconds i / 4.
M distinctValues() {
    M m;
    int i = 0;
    // The order of this table fixes every number the tests below expect: the twenty counts that
    // open the JSON get 1 to 20, and the first seconds field then gets 21 / 4 = 5.25.
    for (const M::Field& field : M::numericFields()) {
        ++i;
        // A field points to either a count or a seconds member, and a null count pointer means
        // seconds.
        if (field.count != nullptr) {
            m.*field.count = i;
        } else {
            // Quarters are exact in binary, so sums of these values carry no rounding error and
            // the expected texts can be worked out by hand.
            m.*field.seconds = i / 4.0;
        }
    }
    return m;
}

TEST(PhaseMetrics, JSONCarriesSeventyOneKeysInOrderAndRoundTrips) {
    M m = distinctValues();
    m.expertPhaseSeconds = 100;  // keeps the expert sub-phases inside the expert phase
    m.passSeconds = 1000;
    m.evalCensus = DeepSeekV4EvalCensus({{DeepSeekV4EvalSite::projection, 3}}, {}, false);
    m.eventAccountingOverflowed = true;
    // An ordered_json keeps the order in which keys are written; a plain json would sort them by
    // name and the position checks below would mean nothing.
    const nlohmann::ordered_json json = m;
    // The 68 keys that are written in any case, plus passSeconds, evalCensus and the derived
    // unattributedSeconds.
    ASSERT_EQ(json.size(), 71U);
    auto key = json.begin();
    EXPECT_EQ(key.key(), "deterministicReadCount");
    // Twenty counts come first, so index 20 is where the seconds begin, with the pass ahead of the
    // phases.
    std::advance(key, 20);
    EXPECT_EQ(key.key(), "passSeconds");
    EXPECT_EQ(std::next(key).key(), "deterministicReadSeconds");
    EXPECT_EQ(std::prev(json.end(), 9).key(), "evalCensus");
    EXPECT_EQ(std::prev(json.end()).key(), "expertGatherHostSeconds");
    EXPECT_DOUBLE_EQ(json["unattributedSeconds"].get<double>(), *m.unattributedSeconds());
    // Parsed into a plain json, which sorts its keys, so decoding must go by name and not by
    // position. The derived key is accepted too.
    const M decoded = nlohmann::json::parse(json.dump()).get<M>();
    EXPECT_EQ(decoded, m);
}

TEST(PhaseMetrics, AbsentValuesAreOmittedAndMissingOptionalKeysReadAsZero) {
    const nlohmann::ordered_json json = M();
    EXPECT_EQ(json.size(), 68U);
    EXPECT_FALSE(json.contains("passSeconds"));
    EXPECT_FALSE(json.contains("evalCensus"));
    EXPECT_FALSE(json.contains("unattributedSeconds"));
    nlohmann::json trimmed = nlohmann::json::parse(json.dump());
    // These two keys may be missing and then read as zero, unlike the required keys tested further
    // down.
    trimmed.erase("pinnedServedCount");
    trimmed.erase("scaleExpansionSeconds");
    EXPECT_EQ(trimmed.get<M>(), M());
}

TEST(PhaseMetrics, NonFiniteSecondsAreRefusedWhenEncoding) {
    M m;
    // JSON has no infinity, and nlohmann would write null for it. Encoding throws instead, so a
    // broken time cannot end up as a missing value.
    m.gpuWaitSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)nlohmann::ordered_json(m), JSONEncodingError);
}

class PhaseMetricsRequiredKey : public ::testing::TestWithParam<std::string> {};

TEST_P(PhaseMetricsRequiredKey, MissingFailsDecoding) {
    nlohmann::json json = nlohmann::json(M());
    // The erase count shows that the key was really written under this name before its absence is
    // tested.
    ASSERT_EQ(json.erase(GetParam()), 1U);
    EXPECT_THROW((void)json.get<M>(), StrictReadError);
}

// The remaining keys are free to be checked elsewhere; these must be present, and a missing one is
// an error and not a zero. The key doubles as the test name.
INSTANTIATE_TEST_SUITE_P(Keys, PhaseMetricsRequiredKey,
                         ::testing::Values("deterministicReadCount", "tileDigestCount", "expertGatherCallCount",
                                           "expertAcquireCount", "outputHeadWindowCount", "reclaimCount",
                                           "deterministicReadSeconds", "tileDigestSeconds", "expertPhaseSeconds",
                                           "outputHeadReadSeconds", "outputHeadComputeSeconds", "reclaimSeconds",
                                           "expertIOWaitSeconds", "expertGatherComputeSeconds"),
                         [](const auto& info) { return info.param; });

struct SubtractionCase {
    std::string name;
    M later;
    M earlier;
    // Whether a difference exists at all. When it is false, consistent is not looked at and is
    // just set to false.
    bool present;
    bool consistent;
};

std::ostream& operator<<(std::ostream& out, const SubtractionCase& c) { return out << c.name; }

// Builds a changed snapshot within one expression, which the value list below needs.
M phaseMetricsWith(auto&& change) {
    M m;
    change(m);
    return m;
}

class PhaseMetricsSubtraction : public ::testing::TestWithParam<SubtractionCase> {};

// A difference is refused when a field fell, when a time is NaN, when either side overflowed or
// when only one side has a census. Sub-phases that do not fit their phase are no ground for
// refusal; they show in isConsistent alone.
TEST_P(PhaseMetricsSubtraction, RefusesDecreasesAndOverflowsOnly) {
    const auto& c = GetParam();
    const auto difference = c.later.subtracting(c.earlier);
    ASSERT_EQ(difference.has_value(), c.present);
    if (difference) {
        // The length of a pass does not follow from two snapshots, so the caller must set it on
        // the difference.
        EXPECT_FALSE(difference->passSeconds);
        EXPECT_EQ(difference->isConsistent(), c.consistent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhaseMetricsSubtraction,
    ::testing::Values(
        SubtractionCase{"SelfGivesZeros", distinctValues(), distinctValues(), true, true},
        SubtractionCase{"GrowthGivesDifference", phaseMetricsWith([](M& m) {
                            // The phase grows by 2 - 1 = 1 second and its I/O wait by 1 - 0 = 1,
                            // so the sub-phase fills the phase exactly and is still consistent.
                            m.expertPhaseSeconds = 2;
                            m.expertIOWaitSeconds = 1;
                            m.gpuWaitCount = 5;
                        }),
                        phaseMetricsWith([](M& m) { m.expertPhaseSeconds = 1; }), true, true},
        SubtractionCase{"SubphasesWithinTolerance", phaseMetricsWith([](M& m) {
                            // The parts add up to 1.0000005, which is 0.0000005 over the phase and
                            // passes. The next case is 0.000002 over and fails, so the tolerance
                            // lies between the two.
                            m.expertPhaseSeconds = 1.0;
                            m.expertIOWaitSeconds = 0.5;
                            m.expertGatherComputeSeconds = 0.5000005;
                        }),
                        M(), true, true},
        // An inconsistent difference is still returned so the runner can mark the pass.
        SubtractionCase{"SubphasesBeyondTolerance", phaseMetricsWith([](M& m) {
                            m.expertPhaseSeconds = 1.0;
                            m.expertIOWaitSeconds = 0.5;
                            m.expertGatherComputeSeconds = 0.500002;
                        }),
                        M(), true, false},
        SubtractionCase{"ACountFell", phaseMetricsWith([](M& m) {
                            // The wait time grew, but the routed sets went from 2 to 1, and a
                            // single falling field refuses the whole difference.
                            m.gpuWaitSeconds = 3;
                            m.expertRoutedSetCount = 1;
                        }),
                        phaseMetricsWith([](M& m) { m.expertRoutedSetCount = 2; }), false, false},
        SubtractionCase{"ASecondsFieldFell", M(), phaseMetricsWith([](M& m) { m.reclaimSeconds = 1; }), false, false},
        SubtractionCase{"NaNSeconds", phaseMetricsWith([](M& m) { m.tileDigestSeconds = std::nan(""); }), M(), false,
                        false},
        SubtractionCase{"TimingOverflowOnEitherSide",
                        phaseMetricsWith([](M& m) { m.timingAccountingOverflowed = true; }), M(), false, false},
        SubtractionCase{"EventOverflowEarlier", M(), phaseMetricsWith([](M& m) { m.eventAccountingOverflowed = true; }),
                        false, false},
        SubtractionCase{"CensusOnOneSideOnly", phaseMetricsWith([](M& m) { m.evalCensus = DeepSeekV4EvalCensus(); }),
                        M(), false, false},
        SubtractionCase{"CensusThatFell", phaseMetricsWith([](M& m) { m.evalCensus = DeepSeekV4EvalCensus(); }),
                        phaseMetricsWith([](M& m) {
                            // Both sides have a census here, but the indexer count goes from 1 to
                            // 0, so the census difference is missing and the whole difference with
                            // it.
                            m.evalCensus = DeepSeekV4EvalCensus({{DeepSeekV4EvalSite::indexer, 1}}, {}, false);
                        }),
                        false, false},
        SubtractionCase{"CountsAtTheirMaxima",
                        phaseMetricsWith([](M& m) { m.gpuSubmitCount = std::numeric_limits<std::int64_t>::max(); }),
                        M(), true, true}),
    [](const auto& info) { return info.param.name; });

TEST(PhaseMetrics, SelfDifferenceIsAllZeros) {
    const auto difference = distinctValues().subtracting(distinctValues());
    ASSERT_TRUE(difference);
    // Also shows that no flag, census or pass length is left over in the result.
    EXPECT_EQ(*difference, M());
    EXPECT_TRUE(difference->isConsistent());
}

TEST(PhaseMetrics, PassBeyondAttributedTimeDecidesConsistency) {
    M m;
    // The only attributed time is 2 seconds. A pass shorter by 0.0000005 is still accepted, while
    // one shorter by 0.000002 is not.
    m.gpuWaitSeconds = 2;
    EXPECT_TRUE(m.withPassSeconds(2.0000005).isConsistent());
    EXPECT_TRUE(m.withPassSeconds(1.9999995).isConsistent());
    EXPECT_FALSE(m.withPassSeconds(1.999998).isConsistent());
    // Without a pass there is nothing to divide by, and a pass of 0 is treated the same way, so
    // the share is empty instead of infinite. With 8 seconds it is 2 / 8 = 0.25.
    EXPECT_EQ(m.passShare(2.0), std::nullopt);
    EXPECT_EQ(m.withPassSeconds(8).passShare(2.0), 0.25);
    EXPECT_EQ(m.withPassSeconds(0).passShare(2.0), std::nullopt);
}

TEST(PhaseMetrics, RunPhaseSummaryNeedsPassSecondsAndCarriesNineteenTerms) {
    M m;
    m.expertPhaseSeconds = 1;
    // The rest would be 1 - 2 = -1 second. The summary is still produced from these inconsistent
    // times.
    m.expertIOWaitSeconds = 2;  // negative expert other time: the term carries 0
    EXPECT_FALSE(m.runPhaseSummary(RunPassKind::decode, 3));
    const auto summary = m.withPassSeconds(5).runPhaseSummary(RunPassKind::decode, 3);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->passCount, 1);
    EXPECT_EQ(summary->passIndex, 3);
    ASSERT_EQ(summary->terms.size(), 19U);
    int withoutCount = 0;
    for (const auto& term : summary->terms) {
        EXPECT_TRUE(term.isInsidePass);
        if (!term.count) {
            ++withoutCount;
            // Only these two terms come without an event count, so a reader of the summary must
            // expect an empty one.
            EXPECT_TRUE(term.name == "expertOther" || term.name == "outputHeadCompute") << term.name;
        }
    }
    EXPECT_EQ(withoutCount, 2);
    EXPECT_EQ(summary->terms[4].name, "expertOther");
    EXPECT_EQ(summary->terms[4].seconds, 0);
    EXPECT_EQ(summary->terms.back().name, "gpuSubmit");
}

TEST(PhaseMetrics, PhaseLineWithoutPassSaysUnstatedAndUnknown) {
    // With no pass length the rest cannot be worked out, so it is called unknown rather than 0.0,
    // which would claim that everything is accounted for.
    EXPECT_EQ(M().phaseLine(),
              "[v4 phase] unstated pass = 0.0 s det read + 0.0 s digest + 0.0 s expert (0.0 io / 0.0 gather) + 0.0 s "
              "head read + 0.0 s head compute + 0.0 s reclaim + 0.0 s backend + 0.0 s layer setup + 0.0 s adoption + "
              "0.0 s scale sync + 0.0 s finiteness + 0.0 s routing + 0.0 s sparse attn + 0.0 s indexer + 0.0 s engram "
              "pages + 0.0 s gpu wait + 0.0 s gpu submit + unknown other; 0 det reads, 0 pinned, 0 digests, 0 loads "
              "trusted, 0 gathers, 0 acquires, 0 head windows, 0 reclaims, 0 backends, 0 layer setups, 0 adoptions (0 "
              "finiteness memo hits), 0 scale syncs, 0 sweeps, 0 routes, 0 sparse attns, 0 indexer selects, 0 gpu "
              "waits, 0 gpu submits, 0 engram pages");
}

TEST(PhaseMetrics, PhaseLinePlacesEveryValue) {
    M m = distinctValues();
    // The largest count must be printed digit by digit, without rounding or wrapping.
    m.deterministicReadCount = std::numeric_limits<std::int64_t>::max();
    // The phases add up to 123.25 seconds, so other is 400 - 123.25 = 276.75, shown as 276.8. The
    // I/O and gather times in brackets are parts of the expert phase and are not subtracted again.
    // One decimal rounds exact halves to the even digit, so 5.25 prints as 5.2 and 5.75 as 5.8.
    EXPECT_EQ(m.withPassSeconds(400).phaseLine(),
              "[v4 phase] 400.0 s pass = 5.2 s det read + 5.5 s digest + 5.8 s expert (9.5 io / 9.8 gather) + 6.2 s "
              "head read + 6.5 s head compute + 6.8 s reclaim + 7.0 s backend + 7.2 s layer setup + 7.5 s adoption + "
              "7.8 s scale sync + 8.0 s finiteness + 8.2 s routing + 8.5 s sparse attn + 8.8 s indexer + 6.0 s engram "
              "pages + 9.0 s gpu wait + 9.2 s gpu submit + 276.8 s other; 9223372036854775807 det reads, 4 pinned, 2 "
              "digests, 3 loads trusted, 5 gathers, 6 acquires, 7 head windows, 9 reclaims, 10 backends, 11 layer "
              "setups, 12 adoptions (13 finiteness memo hits), 14 scale syncs, 15 sweeps, 16 routes, 17 sparse "
              "attns, 18 indexer selects, 19 gpu waits, 20 gpu submits, 8 engram pages");
}

TEST(PhaseMetrics, GatherLineNeedsOperandsOrExpressionsAndMayShowNegativeOther) {
    M m = distinctValues();
    // With both counts at zero there is no line; one operand build is enough to bring it back.
    m.expertExpressionCount = 0;
    m.expertOperandBuildCount = 0;
    EXPECT_FALSE(m.gatherLine());
    m.expertOperandBuildCount = 1;
    // The nine sub-phases add up to 94.5 seconds against an expert phase of 5.75, so other is 5.75
    // - 94.5 = -88.75. The line shows the negative number openly, so times that do not fit
    // together can be seen.
    EXPECT_EQ(*m.gatherLine(),
              "[v41 gather] expert phase 5.75 s = 9.50 s io wait + 10.00 s route + 10.25 s prefetch + 10.75 s stack "
              "alloc + 10.50 s stack copy + 11.00 s operand build + 11.25 s activation round + 11.50 s expression + "
              "9.75 s gather wait + -88.75 s other; 47 routes, 48 prefetches, 50 stack allocs (51 fresh), 49 copies, 1 "
              "operands (53 adopted), 54 activation rounds, 0 tokens expressed; tile collisions 56 of 57 routed sets; "
              "scale expansion 14.500 s over 59 matrices");
    // Index 4 is expertOther. The same negative rest is held at 0 here, because the terms differ
    // from the text line in never passing it on.
    EXPECT_EQ(m.withPassSeconds(1000).runPhaseTerms()[4].seconds, 0);
}

TEST(PhaseMetrics, CensusLineFollowsTheCensus) {
    M m;
    // A snapshot without a census gives no line, while an empty census gives one with zeros, so
    // the two can be told apart in the output.
    EXPECT_FALSE(m.censusLine());
    m.evalCensus = DeepSeekV4EvalCensus();
    EXPECT_EQ(*m.censusLine(), "[v4 eval census] 0 blocking syncs | 0 async submissions");
}

}  // namespace
}  // namespace corvane
