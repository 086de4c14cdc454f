/*
 * Fills a pipeline's counters by hand and checks the snapshot made from them: dense plus other
 * bytes, expert bytes, the 7 passed in, and the overflow flag.
 */
#include "runners/engine/PipelineReadAccounting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

struct LandedCase {
    std::string name;
    std::uint64_t dense, other, expert;
    bool alreadyOverflowed;
    DeepSeekV4ReadAccountingSnapshot expected;
};

TEST(PipelineReadAccounting, DenseIsDenseAndOtherLandedAndASumPastTheRangeSaturatesAndSaysSo) {
    // UINT64_MAX - 5 plus 5 just fits; plus 6 is held at UINT64_MAX and sets the flag. A flag that
    // was already set stays set even where 1 + 1 fits. The last case sets it though each figure
    // fits alone, because dense and expert together do not.
    const LandedCase cases[] = {
        {"nothing landed", 0, 0, 0, false, {0, 0, 7, false}},
        {"each kind", 100, 20, 3000, false, {120, 3000, 7, false}},
        {"dense and other at the range's end", UINT64_MAX - 5, 5, 0, false, {UINT64_MAX, 0, 7, false}},
        {"dense and other past the range", UINT64_MAX - 5, 6, 0, false, {UINT64_MAX, 0, 7, true}},
        {"an accounting that overflowed before", 1, 1, 1, true, {2, 1, 7, true}},
        {"dense and expert past the range together", UINT64_MAX, 0, 1, false, {UINT64_MAX, 1, 7, true}},
    };
    for (const LandedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReadPipelineCounters counters;
        counters.kind(ReadKind::dense).bytesLanded = c.dense;
        counters.kind(ReadKind::other).bytesLanded = c.other;
        counters.kind(ReadKind::expert).bytesLanded = c.expert;
        // Requested but not landed bytes are not reads.
        counters.kind(ReadKind::dense).bytesRequested = 1'000'000;
        EXPECT_EQ(pipelineReadAccounting(counters, 7, c.alreadyOverflowed), c.expected);
    }
}

}  // namespace
}  // namespace corvane
