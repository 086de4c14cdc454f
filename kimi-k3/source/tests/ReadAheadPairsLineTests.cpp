// The read-ahead line of the run log: a pair is skipped when its resident, staged and reserve bytes
// pass the budget or overflow, and the line counts the pairs that fit and names the skipped layers.
#include "kimi-k3/source/ReadAheadPairsLine.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Decision = ReadAheadPairSchedule::Decision;

TEST(ReadAheadPairsLine, APairIsSkippedWhenItDoesNotFitOrOverflows) {
    const std::vector<Decision> schedule{Decision(0, 6, 1, 3, 2, 10), Decision(1, 6, 2, 3, 2, 11),
                                         Decision(2, UINT64_MAX, 3, 1, 0, UINT64_MAX),
                                         Decision(3, 1, 4, 1, UINT64_MAX, UINT64_MAX)};
    EXPECT_EQ(skippedReadAheadLayers(schedule), (std::vector<std::int64_t>{1, 3, 4}));
}

TEST(ReadAheadPairsLine, CountsThePairsThatFitAndNamesTheSkippedLayers) {
    const struct {
        const char* name;
        std::vector<Decision> schedule;
        std::string line;
    } cases[] = {
        {"every pair fits",
         {Decision(0, 6, 1, 3, 2, 20), Decision(1, 6, 2, 3, 2, 20)},
         "deterministic read-ahead: depth 1, reserve 2.0 KiB, 2/2 pairs fit"},
        {"two pairs skipped",
         {Decision(0, 6, 1, 3, 2, 20), Decision(1, 6, 2, 3, 2, 10), Decision(2, 6, 3, 3, 2, 10)},
         "deterministic read-ahead: depth 1, reserve 2.0 KiB, 1/3 pairs fit, skipping layers [2, 3]"},
        {"no schedule", {}, "deterministic read-ahead: depth 1, reserve 2.0 KiB, 0/0 pairs fit"},
    };
    for (const auto& c : cases) EXPECT_EQ(readAheadPairsLine(1, 2048, c.schedule), c.line) << c.name;
}

}  // namespace
}  // namespace corvane
