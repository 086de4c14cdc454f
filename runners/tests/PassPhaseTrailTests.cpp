// The phase trail of a run's passes: each start's mark serves one pass, the prefill's record and the
// decode passes' in order, and nothing kept for a pass that cannot be told.
#include <gtest/gtest.h>

#include "runners/engine/PassPhaseTrail.hpp"

namespace corvane {
namespace {

DeepSeekV4PhaseMetrics readsSoFar(std::int64_t reads, double readSeconds) {
    DeepSeekV4PhaseMetrics m;
    m.deterministicReadCount = reads;
    m.deterministicReadSeconds = readSeconds;
    return m;
}

TEST(PassPhaseTrail, EachMarkServesOnePassAndDecodePassesCountFromOne) {
    PassPhaseTrail trail;
    trail.markPassStart(readsSoFar(0, 0));
    const auto prefill = trail.closePass(readsSoFar(4, 0.5), 1.0, true);
    ASSERT_TRUE(prefill);
    EXPECT_EQ(prefill->summary.passKind, RunPassKind::prefill);
    EXPECT_EQ(prefill->summary.passIndex, 0);
    ASSERT_TRUE(trail.prefill());
    EXPECT_EQ(trail.prefill()->deterministicReadCount, 4);

    // The mark was used: a pass without its own start cannot be told.
    EXPECT_FALSE(trail.closePass(readsSoFar(6, 0.75), 0.5, false));
    // Nor a pass without figures at either end.
    trail.markPassStart(std::nullopt);
    EXPECT_FALSE(trail.closePass(readsSoFar(6, 0.75), 0.5, false));
    trail.markPassStart(readsSoFar(4, 0.5));
    EXPECT_FALSE(trail.closePass(std::nullopt, 0.5, false));
    EXPECT_TRUE(trail.decode().empty());

    for (const std::int64_t pass : {1, 2}) {
        trail.markPassStart(readsSoFar(4 + pass, 0.5));
        const auto decode = trail.closePass(readsSoFar(5 + pass, 0.75), 0.5, false);
        ASSERT_TRUE(decode);
        EXPECT_EQ(decode->summary.passKind, RunPassKind::decode);
        EXPECT_EQ(decode->summary.passIndex, pass);
    }
    ASSERT_EQ(trail.decode().size(), 2u);
    EXPECT_EQ(trail.decode().back().deterministicReadCount, 1);
}

}  // namespace
}  // namespace corvane
