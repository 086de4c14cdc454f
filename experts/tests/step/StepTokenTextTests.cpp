// The per-token step line reads back as it was written, and a line of an older run (no fused
// count) still reads.
#include <gtest/gtest.h>

#include "experts/step/StepTokenText.hpp"

namespace corvane {
namespace {

TEST(StepTokenText, TheStepLineReadsBackItsMedians) {
    // The middle values of both varied figures belong to a: fused counts 610, 600 and 610 give
    // 610, and 0.00357, 0.004 and 0.003 seconds give 0.00357.
    const StepTokenCounts a{.operations = 126,
                            .replayedOperations = 3105,
                            .fusedOperations = 610,
                            .replays = 39,
                            .evaluations = 30,
                            .bufferAllocations = 288,
                            .expertKernelCalls = 584,
                            .replaySeconds = 0.00357};
    StepTokenCounts b = a;
    b.fusedOperations = 600;
    b.replaySeconds = 0.004;
    StepTokenCounts c = a;
    c.replaySeconds = 0.003;
    // The arena part is joined on after the step line, and the parser must hand back its text
    // unchanged.
    const std::string line = oneTokenStepLine({a, b, c}) + "; arena 67.6 KiB";
    const auto figures = parseOneTokenStepLine(line);
    ASSERT_TRUE(figures) << line;
    EXPECT_EQ(figures->passes, 3u);
    EXPECT_EQ(figures->medians.replayedOperations, 3105u);
    EXPECT_EQ(figures->medians.fusedOperations, 610u);
    EXPECT_EQ(figures->medians.expertKernelCalls, 584);
    // The seconds pass through printed decimals, so they are compared within a microsecond, not
    // for equality.
    EXPECT_NEAR(figures->medians.replaySeconds, 0.00357, 1e-6);
    EXPECT_EQ(figures->arena, "67.6 KiB");

    // This form has no fused count, which must read as 0 while the other figures still parse.
    const auto older = parseOneTokenStepLine(
        "one-token step per decode token (median of 3 passes): 3105 operations replayed in 39 stages (5.46 ms), "
        "126 graph operations, 30 evaluations, 288 buffer allocations, 524 expert kernel calls");
    ASSERT_TRUE(older);
    EXPECT_EQ(older->medians.expertKernelCalls, 524);
    EXPECT_EQ(older->medians.fusedOperations, 0u);
    // A line that does not open with the expected wording gives no figures at all, even though it
    // mentions replayed operations.
    EXPECT_FALSE(parseOneTokenStepLine("decode 4: step: 1 operations replayed"));
}

}  // namespace
}  // namespace corvane
