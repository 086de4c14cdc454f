// One pass's phase record: the growth since the pass's boundary, reported as one pass of its kind
// at its index; absent where the pass cannot be told.
#include <gtest/gtest.h>

#include "experts/accounting/PassPhaseRecord.hpp"

namespace corvane {
namespace {

// Builds a cumulative reading in which both counts are equal and the expert phase consists wholly
// of gather compute.
DeepSeekV4PhaseMetrics at(std::int64_t reads, double readSeconds, double gatherSeconds) {
    DeepSeekV4PhaseMetrics m;
    m.deterministicReadCount = reads;
    m.deterministicReadSeconds = readSeconds;
    m.expertGatherCallCount = reads;
    m.expertPhaseSeconds = gatherSeconds;
    m.expertGatherComputeSeconds = gatherSeconds;
    return m;
}

TEST(PassPhaseRecord, IsTheGrowthOverThePassAsOnePassOfItsKind) {
    // The growth is 5 - 2 = 3 reads, 0.5 - 0.25 = 0.25 seconds of reading and 1.5 - 0.5 = 1 second
    // of gathering, which fits into the 2 seconds of the pass.
    const auto record = PassPhaseRecord::of(at(2, 0.25, 0.5), at(5, 0.5, 1.5), 2.0, RunPassKind::decode, 3);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->metrics.deterministicReadCount, 3);
    EXPECT_DOUBLE_EQ(record->metrics.deterministicReadSeconds, 0.25);
    EXPECT_EQ(record->metrics.passSeconds, 2.0);
    EXPECT_EQ(record->summary.passKind, RunPassKind::decode);
    EXPECT_EQ(record->summary.passIndex, 3);
    EXPECT_EQ(record->summary.passCount, 1);
    EXPECT_EQ(record->summary.passSeconds, 2.0);
    // The terms have to come from the growth, not from the cumulative readings.
    EXPECT_EQ(record->summary.terms, record->metrics.runPhaseTerms());
}

TEST(PassPhaseRecord, IsAbsentWhereThePassCannotBeTold) {
    struct Case {
        const char* name;
        std::optional<DeepSeekV4PhaseMetrics> boundary;
        DeepSeekV4PhaseMetrics now;
        double seconds;
    };
    // Same figures as the reading accepted above, so the flag alone makes the record absent.
    DeepSeekV4PhaseMetrics overflowed = at(5, 0.5, 1.5);
    overflowed.timingAccountingOverflowed = true;
    // Each row spoils one thing in an otherwise acceptable input. In the last, gathering alone
    // grew by 1 second, more than the 0.5 seconds given for the pass.
    const Case cases[] = {
        {"noBoundary", std::nullopt, at(5, 0.5, 1.5), 2.0},
        {"aCountWentBackwards", at(6, 0.25, 0.5), at(5, 0.5, 1.5), 2.0},
        {"overflowed", at(2, 0.25, 0.5), overflowed, 2.0},
        {"moreThanThePassTook", at(2, 0.25, 0.5), at(5, 0.5, 1.5), 0.5},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(PassPhaseRecord::of(c.boundary, c.now, c.seconds, RunPassKind::prefill, 0).has_value()) << c.name;
    }
}

}  // namespace
}  // namespace corvane
