#include "storage/pipeline/ReadArena.hpp"

#include <gtest/gtest.h>

#include "storage/pipeline/ReadPipelineError.hpp"

namespace corvane {
namespace {

constexpr std::int64_t granule = 16384;

TEST(ReadArena, ExtentsAreDisjointRunsFromTheBottomOrTheTop) {
    ReadArena arena(10 * granule, granule);
    ASSERT_EQ(arena.capacityBytes(), 10 * granule);
    const auto low = arena.allocate(2 * granule);
    const auto high = arena.allocate(3 * granule - 1, true);
    ASSERT_TRUE(low && high);
    EXPECT_EQ(*low, (ReadExtent{0, 2}));
    EXPECT_EQ(*high, (ReadExtent{7, 3}));
    EXPECT_EQ(arena.address(*high) - arena.address(*low), 7 * granule);
    EXPECT_EQ(arena.heldBytes(), 5 * granule);
    // Five free granules in one run: five fit, six do not.
    EXPECT_FALSE(arena.allocate(6 * granule).has_value());
    const auto middle = arena.allocate(5 * granule);
    ASSERT_TRUE(middle);
    EXPECT_EQ(*middle, (ReadExtent{2, 5}));
    EXPECT_EQ(arena.freeBytes(), 0);
    arena.release(*low);
    arena.release(*high);
    EXPECT_EQ(*arena.allocate(3 * granule, true), (ReadExtent{7, 3}));
    EXPECT_EQ(*arena.allocate(granule), (ReadExtent{0, 1}));
}

TEST(ReadArena, EqualReadsFromTheTopKeepTheirRoomWhoeverFreesAroundThem) {
    // Reads of 3 granules from the top and of 1 from the bottom, freed in turns: after every turn
    // a 3-granule read still finds room as long as three granules of the top are free.
    ReadArena arena(12 * granule, granule);
    std::vector<ReadExtent> equal;
    std::vector<ReadExtent> small;
    for (int i = 0; i < 3; ++i) equal.push_back(*arena.allocate(3 * granule, true));
    for (int i = 0; i < 3; ++i) small.push_back(*arena.allocate(granule));
    arena.release(small[1]);
    arena.release(equal[1]);
    const auto again = arena.allocate(3 * granule, true);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, equal[1]);
}

TEST(ReadArena, RefusesArenasThatHoldNothing) {
    EXPECT_THROW(ReadArena(0, granule), ReadPipelineError);
    EXPECT_THROW(ReadArena(granule, 0), ReadPipelineError);
}

}  // namespace
}  // namespace corvane
