// Expert-major runs and tile collisions; gather operands made from stacks and single matrices,
// their refusals, stacked weights and the gathered product.
#include <gtest/gtest.h>

#include <map>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertStaging.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"

namespace corvane {
namespace {

using namespace v41experttesting;
using Staging = DeepSeekV41ExpertStaging;
using Runs = Staging::Runs;

// Drives the run packing and the collision count with hand-made keys. Each table case gives
// experts, a width and a key per expert, made of a tile group and a place in it, and the packer's
// result must match the expected runs in exact order. The remaining tests cover the width check,
// the identity key and shared tiles.
struct RunsCase {
    const char* name;
    std::vector<std::int64_t> experts;
    std::int64_t width;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> keys;
    Runs runs;
};

TEST(V41ExpertStaging, ExpertMajorRunsKeepTileGroupsTogether) {
    const std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> twoPairs{
        {10, {0, 0}}, {11, {0, 1}}, {20, {1, 0}}, {21, {1, 1}}};
    const std::vector<RunsCase> cases{
        {"width one: one run per expert, by key", {21, 10, 20, 11}, 1, twoPairs, {{10}, {11}, {20}, {21}}},
        {"a group of two does not fit after two in width 3", {10, 11, 20, 21}, 3, twoPairs, {{10, 11}, {20, 21}}},
        {"width 4 holds both groups", {21, 20, 11, 10}, 4, twoPairs, {{10, 11, 20, 21}}},
        {"a group longer than the width is cut",
         {1, 2, 3, 4, 5},
         2,
         {{1, {7, 0}}, {2, {7, 1}}, {3, {7, 2}}, {4, {7, 3}}, {5, {7, 4}}},
         {{1, 2}, {3, 4}, {5}}},
        {"an expert routed three times is in one run", {10, 10, 10, 20}, 4, twoPairs, {{10, 20}}},
        {"small groups pack after a cut group",
         {1, 2, 3, 9},
         2,
         {{1, {0, 0}}, {2, {0, 1}}, {3, {0, 2}}, {9, {5, 0}}},
         {{1, 2}, {3, 9}}},
        {"ties on the key fall to the expert", {8, 6}, 1, {{8, {0, 0}}, {6, {0, 0}}}, {{6}, {8}}},
        {"no experts give no runs", {}, 2, {}, {}},
    };
    for (const RunsCase& c : cases) {
        const auto keys = c.keys;
        // The lookup throws for an expert without a key, so a case has to list a key for each of
        // its experts.
        EXPECT_EQ(Staging::expertMajorRuns(c.experts, c.width, [&](std::int64_t e) { return keys.at(e); }), c.runs)
            << c.name;
    }
}

// The key callback sets a flag, which proves the refusal comes before any expert is looked at.
TEST(V41ExpertStaging, WidthBelowOneIsRefusedBeforeAnyKey) {
    bool asked = false;
    const auto key = [&](std::int64_t) {
        asked = true;
        return std::pair<std::int64_t, std::int64_t>{0, 0};
    };
    EXPECT_EQ(v41Refusal([&] { (void)Staging::expertMajorRuns({}, 0, key); }),
              "experts: staging: an expert-major run needs a width of at least one, got 0");
    EXPECT_EQ(v41Refusal([&] { (void)Staging::expertMajorRuns({1}, -3, key); }),
              "experts: staging: an expert-major run needs a width of at least one, got -3");
    EXPECT_FALSE(asked);
}

TEST(V41ExpertStaging, IdentityKeyCutsSortedDistinctExperts) {
    // The second 3 is dropped and the rest sorted to 1, 3, 5, 7 before cutting at width 2.
    EXPECT_EQ(Staging::expertMajorRuns({7, 3, 5, 3, 1}, 2, &Staging::identityKey), (Runs{{1, 3}, {5, 7}}));
}

TEST(V41ExpertStaging, TileCollisionsCountTilesWithTwoOrMore) {
    const auto tileOf = [](std::int64_t e) { return e / 2; };
    EXPECT_EQ(Staging::tileCollisions({0, 1, 2, 5}, tileOf), 1);
    // The tiles are 1, 1, 0, 0 and 1, so two tiles are shared, however many experts each one
    // holds.
    EXPECT_EQ(Staging::tileCollisions({3, 3, 0, 1, 2}, tileOf), 2);
    EXPECT_EQ(Staging::tileCollisions({}, tileOf), 0);
}

}  // namespace
}  // namespace corvane
