// The staging plan, expert-major runs, tile collisions and expected tile reads; gather operands made
// from stacks and single matrices, their refusals, stacked weights and the gathered product.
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

TEST(V41ExpertStaging, PlanKeepsInputOrderAndNumbersDistinctTilesAscending) {
    const std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> slots{{9, {4, 1}}, {4, {2, 0}}};
    const Staging plan({9, 4, 9}, [&](std::int64_t e) { return slots.at(e); });
    EXPECT_EQ(plan.tiles, (std::vector<std::int64_t>{2, 4}));
    const std::vector<Staging::Slot> expected{{9, 4, 1, 1}, {4, 2, 0, 0}, {9, 4, 1, 1}};
    EXPECT_EQ(plan.slots, expected);
}

TEST(V41ExpertStaging, PlanPassesTheSlotErrorThrough) {
    EXPECT_EQ(v41Refusal([] {
                  (void)Staging({1, 2}, [](std::int64_t e) -> std::pair<std::int64_t, std::int64_t> {
                      if (e == 2) throw v41::expertsError("no slot for 2");
                      return {0, 0};
                  });
              }),
              "experts: no slot for 2");
}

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
        EXPECT_EQ(Staging::expertMajorRuns(c.experts, c.width, [&](std::int64_t e) { return keys.at(e); }), c.runs)
            << c.name;
    }
}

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
    EXPECT_EQ(Staging::expertMajorRuns({7, 3, 5, 3, 1}, 2, &Staging::identityKey), (Runs{{1, 3}, {5, 7}}));
}

TEST(V41ExpertStaging, TileCollisionsCountTilesWithTwoOrMore) {
    const auto tileOf = [](std::int64_t e) { return e / 2; };
    EXPECT_EQ(Staging::tileCollisions({0, 1, 2, 5}, tileOf), 1);
    EXPECT_EQ(Staging::tileCollisions({3, 3, 0, 1, 2}, tileOf), 2);
    EXPECT_EQ(Staging::tileCollisions({}, tileOf), 0);
}

TEST(V41ExpertStaging, ExpectedTileReadsOfEightOfTwoHundredFiftySixInPairs) {
    const double q = (248.0 * 247.0) / (256.0 * 255.0);
    EXPECT_NEAR(q, 0.938358, 5e-7);
    EXPECT_DOUBLE_EQ(Staging::expectedTileReads(8, 256, 2), (1.0 - q) * 128.0);
    EXPECT_NEAR(Staging::expectedTileReads(8, 256, 2), 7.890, 5e-4);
    EXPECT_NEAR(Staging::expectedTileHits(8, 256, 2), 0.110, 5e-4);
    EXPECT_DOUBLE_EQ(Staging::expectedTileReads(8, 256, 2) + Staging::expectedTileHits(8, 256, 2), 8.0);
}

TEST(V41ExpertStaging, ExpectedTileReadsGeometryEdges) {
    EXPECT_DOUBLE_EQ(Staging::expectedTileReads(5, 16, 1), 5.0);
    EXPECT_NO_THROW((void)Staging::expectedTileReads(254, 256, 2));
    struct Refused {
        const char* name;
        std::int64_t k, e, t;
    };
    for (const Refused& c :
         {Refused{"k = E - T + 1", 255, 256, 2}, Refused{"k = 0", 0, 256, 2}, Refused{"E not a multiple of T", 2, 9, 2},
          Refused{"T = 0", 1, 8, 0}, Refused{"E = 0", 1, 0, 1}}) {
        EXPECT_EQ(v41Refusal([&] { (void)Staging::expectedTileHits(c.k, c.e, c.t); }),
                  "experts: staging: " + std::to_string(c.k) + " of " + std::to_string(c.e) + " experts in tiles of " +
                      std::to_string(c.t) + " is not a geometry an expectation is defined for")
            << c.name;
    }
}

}  // namespace
}  // namespace corvane
