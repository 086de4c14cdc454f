#include "storage/pipeline/UncachedReadRoutes.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

// Routes add up field by field; a count or a byte total that would pass its largest value stays
// there, and a negative count added is taken as the largest (a count never goes down).
TEST(UncachedReadRoutes, AddUpFieldByFieldAndStopAtTheLargestValues) {
    constexpr auto maxBytes = std::numeric_limits<std::uint64_t>::max();
    constexpr auto maxCount = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        UncachedReadRoutes a, b, sum;
    };
    const Case cases[] = {
        {"plain sums", {1, 100, 2, 200}, {3, 300, 4, 400}, {4, 400, 6, 600}},
        {"bytes saturate", {0, maxBytes - 1, 0, 5}, {0, 2, 0, maxBytes}, {0, maxBytes, 0, maxBytes}},
        {"counts saturate", {maxCount, 0, 1, 0}, {1, 0, maxCount, 0}, {maxCount, 0, maxCount, 0}},
        {"a negative count", {5, 0, 5, 0}, {-1, 0, 0, 0}, {maxCount, 0, 5, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UncachedReadRoutes total = c.a;
        addUncachedRoutes(total, c.b);
        EXPECT_EQ(total, c.sum);
    }
}

}  // namespace
}  // namespace corvane
