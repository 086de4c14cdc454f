/*
 * Checks the small value types behind the run snapshot one at a time: how they compare, how they
 * are built from telemetry, and which label text a prompt stage gets. Most tests build a value,
 * change one field and look at the difference. The label tests run from a table for the plain
 * prompt text and then check when the replay text takes its place. No state is shared between
 * tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "run-control/snapshot/PromptStageLabels.hpp"
#include "run-control/snapshot/RunSnapshotValues.hpp"

namespace corvane {
namespace {

const double snapshotNaN = std::numeric_limits<double>::quiet_NaN();

// One NaN field is enough, as the comparison goes field by field and NaN never equals itself. Each
// type is compared with the same object, so no other field can cause the difference.
TEST(SnapshotEquality, ANaNMakesAValueUnequalToItself) {
    const FlowSample flow{1, SystemTime{}, snapshotNaN, 2};
    EXPECT_NE(flow, flow);
    const StallAccounting stalls{snapshotNaN, 0, 0, 0};
    EXPECT_NE(stalls, stalls);
    const LayerCell cell{0, LayerCell::Status::done, 1, 2, snapshotNaN, false};
    EXPECT_NE(cell, cell);
    const ReproducibilityFooter footer{"greedy", 1, snapshotNaN, "d", std::nullopt};
    EXPECT_NE(footer, footer);
}

TEST(SnapshotEquality, OneDifferentRateMakesSamplesUnequal) {
    const FlowSample a{1, SystemTime{}, 1.0, 2.0};
    FlowSample b = a;
    EXPECT_EQ(a, b);
    b.expertBytesPerSecond = 2.5;
    EXPECT_NE(a, b);
}

TEST(RunFaultKind, SameCaseWithADifferentPayloadIsUnequal) {
    const RunFault::Kind a{RunFault::Kind::StoragePOSIX{"pread", "/m/x", 5, 3}};
    // Only the last number differs from the fault above, 4 against 3, so comparing the case alone
    // would wrongly call them equal.
    const RunFault::Kind b{RunFault::Kind::StoragePOSIX{"pread", "/m/x", 5, 4}};
    EXPECT_NE(a, b);
    EXPECT_EQ(a, a);
    const RunFault::Kind refused{RunFault::Kind::RunnerRefused{RunError(RunError::Underlying{"boom"})}};
    EXPECT_EQ(refused, (RunFault::Kind{RunFault::Kind::RunnerRefused{RunError(RunError::Underlying{"boom"})}}));
    EXPECT_NE(refused, (RunFault::Kind{RunFault::Kind::RunnerRefused{RunError(RunError::Underlying{"other"})}}));
}

TEST(RunFaultKind, BudgetExceededKeepsUnsignedByteCounts) {
    // This value does not fit a signed 64-bit integer, so storing the count as signed anywhere
    // would show up here.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    const RunFault::Kind kind{RunFault::Kind::BudgetExceeded{huge, huge - 1}};
    EXPECT_EQ(kind.as<RunFault::Kind::BudgetExceeded>()->peakBytes, huge);
}

// The sequence is the identity when there is one. Without it the time is used, so two samples of
// the same moment share an id even though their rates differ.
TEST(FlowSampleIdentity, SequenceOrLegacyTime) {
    EXPECT_EQ((FlowSample{42, SystemTime{}, 0, 0}).id(), "42");
    const SystemTime at = fromSecondsSinceReferenceDate(12.5);
    const FlowSample a{std::nullopt, at, 1, 2};
    const FlowSample b{std::nullopt, at, 3, 4};
    EXPECT_EQ(a.id(), "legacy-12.5");
    EXPECT_EQ(a.id(), b.id());
}

// Bytes are divided by the interval: 10 and 20 bytes over 2 seconds give 5 and 10. An overflowed
// meter yields no sample, even with the same usable numbers.
TEST(FlowSampleIdentity, FromPayloadFlowNeedsUsableRates) {
    RunPayloadFlowSample sample;
    sample.sequence = 7;
    sample.intervalSeconds = 2;
    sample.deterministicBytes = 10;
    sample.expertBytes = 20;
    const auto flow = FlowSample::fromPayloadFlow(sample);
    ASSERT_TRUE(flow.has_value());
    EXPECT_EQ(flow->deterministicBytesPerSecond, 5);
    EXPECT_EQ(flow->expertBytesPerSecond, 10);
    sample.didOverflow = true;
    EXPECT_FALSE(FlowSample::fromPayloadFlow(sample).has_value());
}

// Case and trailing spaces count, and unknown text gives no status instead of a default one.
TEST(LayerCellStatus, RawValuesMatchExactly) {
    EXPECT_EQ(layerCellStatusFromRawValue("done"), LayerCell::Status::done);
    EXPECT_EQ(layerCellStatusFromRawValue("staged"), LayerCell::Status::staged);
    EXPECT_FALSE(layerCellStatusFromRawValue("Done").has_value());
    EXPECT_FALSE(layerCellStatusFromRawValue("done ").has_value());
}

// Compute is the phase time less the wait, 1 - 2, held at 0. The rate is 100 bytes over 2 seconds
// of waiting; with no waiting it is 0 and nothing is divided by zero.
TEST(StallAccounting, ComputeNeverBelowZeroAndNoRateWithoutWaiting) {
    RunExpertTelemetry expert;
    expert.phaseSeconds = 1;
    expert.ioWaitSeconds = 2;
    expert.bytesRead = 100;
    const auto stalls = StallAccounting::fromExpertTelemetry(expert);
    EXPECT_EQ(stalls.computeSeconds, 0);
    EXPECT_EQ(stalls.achievedBytesPerSecond, 50);
    expert.ioWaitSeconds = 0;
    EXPECT_EQ(StallAccounting::fromExpertTelemetry(expert).achievedBytesPerSecond, 0);
}

struct LabelCase {
    std::string name;
    std::optional<RunPromptPassProgress> progress;
    std::string text;
};

void PrintTo(const LabelCase& value, std::ostream* out) { *out << value.name; }

class PromptPassLabelCases : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PromptPassLabelCases, Text) { EXPECT_EQ(promptPassLabel(GetParam().progress), GetParam().text); }

// The part text appears only when there is more than one part. A pass beyond the count is capped,
// so 3 of 2 reads as part 2 of 2.
INSTANTIATE_TEST_SUITE_P(
    Labels, PromptPassLabelCases,
    ::testing::Values(LabelCase{"NoProgress", std::nullopt, "Reading your message"},
                      LabelCase{"OnePart", RunPromptPassProgress{1, 1}, "Reading your message"},
                      LabelCase{"SecondOfThree", RunPromptPassProgress{2, 3}, "Reading your message, part 2 of 3"},
                      LabelCase{"PassBeyondCount", RunPromptPassProgress{3, 2}, "Reading your message, part 2 of 2"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

// The phase carries both replay and pass progress, so the prefilling flag alone picks the text.
// Without a phase the plain text remains.
TEST(PromptStageLabel, ReplayOnlyWhilePrefillingWithReplayProgress) {
    EXPECT_EQ(replayProgressLabel(0, 0), "Restoring the conversation, token 0 of 0");
    RunPhase phase;
    phase.replay = RunReplayProgress{5, 40};
    phase.promptPass = RunPromptPassProgress{1, 2};
    EXPECT_EQ(promptStageLabel(true, phase), "Restoring the conversation, token 5 of 40");
    EXPECT_EQ(promptStageLabel(false, phase), "Reading your message, part 1 of 2");
    EXPECT_EQ(promptStageLabel(true, std::nullopt), "Reading your message");
}

}  // namespace
}  // namespace corvane
