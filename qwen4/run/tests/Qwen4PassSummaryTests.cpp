// A decode pass's summary from the pipeline's counters and the model's layer times, read back as the
// shares every decode bench prints.
#include <gtest/gtest.h>

#include "qwen4/run/Qwen4PassSummary.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"

namespace corvane {
namespace {

TEST(Qwen4PassSummary, TheSharesOfAPassComeFromItsReadsAndLayers) {
    ReadPipelineCounters pass;
    pass.kind(ReadKind::expert).waitSeconds = 0.040;
    pass.kind(ReadKind::expert).landed = 24;
    pass.kind(ReadKind::dense).waitSeconds = 0.002;
    pass.kind(ReadKind::other).waitSeconds = 0.001;
    pass.busySeconds = 0.060;
    pass.overlapSeconds = 0.015;
    pass.deviceReads = 30;
    const Qwen4PassTimes times{0.080, 0.050, 2};
    const auto summary = qwen4PassSummary(3, 0.100, pass, times);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->passKind, RunPassKind::decode);
    EXPECT_DOUBLE_EQ(*summary->termSeconds(RunPhaseTermName::expertIOWait), 0.040);
    EXPECT_DOUBLE_EQ(*summary->termSeconds(RunPhaseTermName::deterministicRead), 0.003);
    EXPECT_DOUBLE_EQ(*summary->termSeconds(RunPhaseTermName::expertGatherCompute), 0.010);
    const auto shares = readComputeShares({*summary});
    ASSERT_TRUE(shares.has_value());
    EXPECT_DOUBLE_EQ(*shares->deviceBusy, 0.6);
    EXPECT_DOUBLE_EQ(*shares->overlap, 0.15);
    EXPECT_DOUBLE_EQ(shares->expertReadWait, 0.4);
    EXPECT_DOUBLE_EQ(shares->denseReadWait, 0.03);
    EXPECT_DOUBLE_EQ(shares->expertCompute, 0.1);
    // The layers' 80 ms less the expert phase's wait and compute and the dense waits.
    EXPECT_NEAR(shares->denseCompute, 0.27, 1e-12);
    EXPECT_NEAR(shares->overhead, 0.2, 1e-12);
    // A first pass is the prefill's; a pass without time has no summary.
    EXPECT_EQ(qwen4PassSummary(0, 0.1, pass, times)->passKind, RunPassKind::prefill);
    EXPECT_FALSE(qwen4PassSummary(1, 0.0, pass, times).has_value());
}

}  // namespace
}  // namespace corvane
