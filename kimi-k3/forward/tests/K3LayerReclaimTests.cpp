#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kimi-k3/forward/K3LayerReclaim.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t mebibyte = 1ull << 20;

// A process whose layers each take a transient working set and free it at the layer's end. The
// allocator keeps what was freed until a trim; with reuse it serves later allocations from it
// first, without (a fragmented heap) every layer's working set is new memory on top.
struct ReclaimSimulationProcess {
    std::uint64_t baseBytes = 0;
    bool reusesFreedMemory = true;
    std::uint64_t heldBytes = 0;
    std::uint64_t peakBytes = 0;

    std::uint64_t footprint() const { return baseBytes + heldBytes; }
    void runLayer(std::uint64_t workingBytes) {
        const std::uint64_t reused = reusesFreedMemory ? std::min(heldBytes, workingBytes) : 0;
        heldBytes -= reused;
        peakBytes = std::max(peakBytes, footprint() + workingBytes);
        heldBytes += workingBytes;
    }
};

struct ReclaimSimulationCase {
    std::string name;
    std::vector<std::uint64_t> layerWorkingBytes;
    bool reusesFreedMemory = true;
    std::uint64_t budgetAboveFloorBytes = 1;
};

struct ReclaimSimulationResult {
    std::uint64_t peakBytes = 0;
    std::uint64_t largestSampleBytes = 0;
    std::int64_t trims = 0;
    std::int64_t boundaries = 0;
};

ReclaimSimulationResult simulateReclaim(const ReclaimSimulationCase& c, std::uint64_t budget,
                                        std::uint64_t reservedFreeBytes) {
    ReclaimSimulationProcess process{256 * mebibyte, c.reusesFreedMemory};
    K3LayerReclaim reclaim(
        K3LayerReclaim::Policy::forBudget(budget, reservedFreeBytes),
        [&process]() -> std::optional<std::uint64_t> { return process.footprint(); },
        [&process] { process.heldBytes = 0; });
    ReclaimSimulationResult result;
    for (int pass = 0; pass < 4; ++pass) {
        for (const std::uint64_t working : c.layerWorkingBytes) {
            process.runLayer(working);
            (void)reclaim();
            // What the runner samples at every layer, right after the boundary.
            result.largestSampleBytes = std::max(result.largestSampleBytes, process.footprint());
        }
    }
    result.peakBytes = process.peakBytes;
    result.trims = reclaim.trimCount();
    result.boundaries = reclaim.boundaryCount();
    return result;
}

class K3LayerReclaimSimulationTest : public ::testing::TestWithParam<ReclaimSimulationCase> {};

TEST_P(K3LayerReclaimSimulationTest, TheFootprintNeverPassesABudgetJustAboveTheFloor) {
    const ReclaimSimulationCase& c = GetParam();
    // The floor: the peak of the same run trimming after every layer.
    const std::uint64_t floor =
        256 * mebibyte + *std::max_element(c.layerWorkingBytes.begin(), c.layerWorkingBytes.end());
    const std::uint64_t budget = floor + c.budgetAboveFloorBytes;
    const ReclaimSimulationResult result = simulateReclaim(c, budget, 64 * mebibyte);
    EXPECT_LE(result.largestSampleBytes, budget);
    EXPECT_LE(result.peakBytes, budget);
    EXPECT_GE(result.trims, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, K3LayerReclaimSimulationTest,
    ::testing::Values(
        ReclaimSimulationCase{"steadyLayersOneByteAbove", std::vector<std::uint64_t>(24, 8 * mebibyte)},
        ReclaimSimulationCase{"steadyLayersFragmentedOneByteAbove", std::vector<std::uint64_t>(24, 8 * mebibyte),
                              false},
        ReclaimSimulationCase{"risingLayersOneByteAbove",
                              {1 * mebibyte, 2 * mebibyte, 4 * mebibyte, 8 * mebibyte, 16 * mebibyte, 30 * mebibyte}},
        ReclaimSimulationCase{"risingLayersFragmentedOneByteAbove",
                              {1 * mebibyte, 2 * mebibyte, 4 * mebibyte, 8 * mebibyte, 16 * mebibyte, 30 * mebibyte},
                              false},
        ReclaimSimulationCase{"smallLayersFragmentedHalfABoundAbove", std::vector<std::uint64_t>(48, 512 * 1024), false,
                              16 * mebibyte}),
    [](const ::testing::TestParamInfo<ReclaimSimulationCase>& info) { return info.param.name; });

TEST(K3LayerReclaimTest, ARoomyBudgetTrimsOnlyWhenTheFootprintHasGrownByTheBound) {
    const ReclaimSimulationCase c{"roomy", std::vector<std::uint64_t>(24, 2 * mebibyte), false};
    const ReclaimSimulationResult result = simulateReclaim(c, 4096 * mebibyte, 64 * mebibyte);
    // The 4 GiB budget's share is capped at 32 MiB by half the 64 MiB reserve: a trim every 17
    // layers of 2 MiB each, after the first boundary's.
    EXPECT_EQ(result.boundaries, 96);
    EXPECT_LT(result.trims, 10);
    EXPECT_LE(result.largestSampleBytes, 256 * mebibyte + 32 * mebibyte);
}

TEST(K3LayerReclaimTest, TheBoundIsAShareOfTheBudgetWithinTheReservedAllowance) {
    struct BoundCase {
        std::string name;
        std::optional<std::uint64_t> budget;
        std::uint64_t reserved;
        std::uint64_t bound;
    };
    const std::vector<BoundCase> cases{
        {"smallBudgetGetsTheLeast", 64 * mebibyte, 64 * mebibyte, 4 * mebibyte},
        {"oneGibibyteGetsAThirtySecond", 1024 * mebibyte, 128 * mebibyte, 32 * mebibyte},
        {"largeBudgetGetsTheMost", 64 * 1024 * mebibyte, 1024 * mebibyte, 64 * mebibyte},
        {"halfTheReserveCaps", 1024 * mebibyte, 16 * mebibyte, 8 * mebibyte},
        {"noReserveTrimsOnAnyGrowth", 1024 * mebibyte, 0, 0},
        {"noBudget", std::nullopt, 1024 * mebibyte, 64 * mebibyte},
    };
    for (const BoundCase& c : cases) {
        EXPECT_EQ(K3LayerReclaim::Policy::forBudget(c.budget, c.reserved).growthBoundBytes, c.bound) << c.name;
    }
}

// A prefill pass raises the bound to its priced working memory: with reuse, its layers take the
// pages the one before freed and only the first boundary trims; a budget just above the floor still
// holds, the budget's rule trimming as before; and the decode bound, set back, trims the held pages.
TEST(K3LayerReclaimTest, APassBoundToItsWorkingMemoryTrimsOnlyAtItsFirstBoundaryWithinTheBudget) {
    struct PassCase {
        std::string name;
        std::uint64_t budgetAboveFloorBytes;
        bool reusesFreedMemory;
        std::int64_t prefillTrims;  // -1: at least one
    };
    const std::vector<PassCase> cases{
        {"roomyWithReuse", 1024 * mebibyte, true, 1},
        {"oneByteAboveWithReuse", 1, true, -1},
        {"oneByteAboveFragmented", 1, false, -1},
    };
    for (const PassCase& c : cases) {
        ReclaimSimulationProcess process{256 * mebibyte, c.reusesFreedMemory};
        const std::uint64_t working = 96 * mebibyte;
        const std::uint64_t budget = 256 * mebibyte + working + c.budgetAboveFloorBytes;
        K3LayerReclaim reclaim(
            K3LayerReclaim::Policy::forBudget(budget, 64 * mebibyte),
            [&process]() -> std::optional<std::uint64_t> { return process.footprint(); },
            [&process] { process.heldBytes = 0; });
        const std::uint64_t decodeBound = reclaim.policy().growthBoundBytes;
        reclaim.setGrowthBound(working);
        std::uint64_t largestSample = 0;
        for (int layer = 0; layer < 12; ++layer) {
            process.runLayer(working);
            (void)reclaim();
            largestSample = std::max(largestSample, process.footprint());
        }
        const std::int64_t prefillTrims = reclaim.trimCount();
        if (c.prefillTrims >= 0) {
            EXPECT_EQ(prefillTrims, c.prefillTrims) << c.name;
        } else {
            EXPECT_GE(prefillTrims, 1) << c.name;
        }
        EXPECT_LE(process.peakBytes, budget) << c.name;
        EXPECT_LE(largestSample, budget) << c.name;
        reclaim.setGrowthBound(decodeBound);
        process.runLayer(mebibyte);
        EXPECT_TRUE(reclaim()) << c.name << ": the decode bound keeps the prefill's pages";
        EXPECT_EQ(process.heldBytes, 0u) << c.name;
    }
}

TEST(K3LayerReclaimTest, AnUnreadableFootprintTrimsEveryBoundary) {
    int trims = 0;
    K3LayerReclaim reclaim(
        K3LayerReclaim::Policy::forBudget(1024 * mebibyte, 64 * mebibyte),
        []() -> std::optional<std::uint64_t> { return std::nullopt; }, [&trims] { ++trims; });
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(reclaim());
    EXPECT_EQ(trims, 5);
}

TEST(K3LayerReclaimTest, TheProcessFootprintIsReadable) {
    const std::optional<std::uint64_t> footprint = K3LayerReclaim::processFootprint();
    ASSERT_TRUE(footprint.has_value());
    EXPECT_GT(*footprint, 0u);
}

}  // namespace
}  // namespace corvane
