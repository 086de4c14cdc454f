// The pinned tier's price: nothing priced without a census, no plan below the working-set floor,
// the pin planner without a ceiling when the device reports no limit, and a budget that pins two
// blocks of a generated artifact.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "deepseek-v41/runner/DeepSeekV41PinnedTierPricing.hpp"
#include "deepseek-v41/runner/tests/BoundV41Artifact.hpp"
#include "deepseek-v41/runner/tests/V41PlanFixture.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "storage/core/ByteSize.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Policy = DeepSeekV41ProductMemoryBudget::Policy;

// The generated artifact's census, its block manifests stating sixteen times the rows of every
// dense tensor so that each block is resident larger than stored.
struct TierRig {
    DeepSeekV41MemoryDialInputs::ArtifactFigures figures;
    // Empty until the constructor has read the figures it is built from. It is kept as an optional
    // because the pricing takes one, with nullopt meaning no census.
    std::optional<DeepSeekV4MemoryDial::Census> census;

    TierRig() {
        const auto bound = v41runnertest::boundV41Artifact("tier", true);
        // The probe answers with zeros instead of asking the real device, so the figures do not
        // depend on the GPU of the machine running the test.
        figures = DeepSeekV41MemoryDialInputs::readArtifactFigures(bound.reference, [] {
            return std::optional<GPUResidencyLimits::DeviceFigures>({0, 0, 0});
        });
        census.emplace(figures.layerReadBytes, figures.layerResidentBytes, figures.globals,
                       figures.experts.expertBytesPerToken, figures.experts.parts);
        // The generated files can be removed here, as the tests work from the figures and the
        // census held in memory.
        fs::remove_all(bound.location);
    }

    // A request in which the budget is the one thing that varies. The first block of 40 tokens
    // covers the whole 40-token prompt although it is stated as a block, and the pool holds 20
    // slots of the widest expert. The reply length of 8 is stated twice, in the plan and in the
    // request, and the two must agree.
    DeepSeekV41PinnedTierRequest request(std::uint64_t budget) const {
        DeepSeekV41PinnedTierRequest r;
        r.plan.declaredBudgetBytes = budget;
        r.plan.promptTokens = 40;
        r.plan.newTokens = 8;
        r.plan.expertPoolBytes = 20 * figures.widestExpertSlotBytes;
        r.plan.mlxCacheBytes = 1 << 20;
        r.plan.expertTileStrideBytes = figures.widestExpertSlotBytes;
        r.plan.pricesLiveOperands = true;
        r.plan.firstBlockIsWholePrompt = false;
        r.plan.firstBlockTokenCount = 40;
        r.maximumNewTokens = 8;
        return r;
    }

    // The floor the pricing derives when the budget leaves the widest pass.
    WorkingSetFloor floor() const {
        // The largest 64-bit budget keeps the budget from narrowing the prefill pass. The policy
        // and the transient estimate are those the tests pass to the pricing, otherwise this floor
        // could not be compared with the one the pricing finds.
        DeepSeekV41PinnedTierRequest r = request(std::numeric_limits<std::uint64_t>::max());
        const auto plan = DeepSeekV41ProductMemoryBudget::plan(r.plan, figures.configuration, Policy::macOS(),
                                                               v41plantest::passTransient());
        return *DeepSeekV41MemoryDialInputs::workingSetFloor(plan, Policy::macOS());
    }
};

// Built on the first call and shared by the tests of this process, since generating an artifact is
// costly. It is const, so one test cannot change what the next one sees.
const TierRig& rig() {
    static const TierRig built;
    return built;
}

// A probe that reports the given limits, where a zero stands for a limit the device does not
// report. The values are captured by copy, so the probe may outlive this call.
GPUResidencyLimits::Probe device(std::uint64_t workingSet, std::int64_t buffer, std::int64_t limit) {
    return [=] { return std::optional<GPUResidencyLimits::DeviceFigures>({workingSet, buffer, limit}); };
}

TEST(V41PinnedTier, WithoutACensusNothingIsPriced) {
    int estimates = 0;
    // Wraps the usual estimate and counts its calls, which shows whether the pricing did any work
    // and not merely whether its result was empty.
    const DeepSeekV41ProductMemoryBudget::PassTransientTotal counting =
        [&estimates](const DeepSeekV41Config& c, std::int64_t t, std::int64_t context, bool continues) {
            ++estimates;
            return v41plantest::testPassTransient(c, t, context, continues);
        };
    std::vector<std::string> lines;
    // The budget is a trillion bytes, so a shortage of memory cannot be the reason that nothing is
    // pinned.
    const auto price =
        pricePinnedTier(std::nullopt, rig().request(1'000'000'000'000), rig().figures.configuration, Policy::macOS(),
                        counting, device(0, 0, 0), [&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(price.noCensus);
    EXPECT_FALSE(price.pinPlan.has_value());
    EXPECT_EQ(price.unpaddedRequirementBytes, 0u);
    EXPECT_FALSE(price.prefillPassTokens.has_value());
    EXPECT_EQ(estimates, 0);
    EXPECT_TRUE(lines.empty());
}

TEST(V41PinnedTier, ABudgetBelowTheFloorGivesNoPlanAndNoResidencyLine) {
    // One byte below the floor is the largest budget that must still give no plan, so an
    // off-by-one in the comparison would show here.
    const std::uint64_t floorTotal = rig().floor().totalBytes();
    std::vector<std::string> lines;
    const auto price = pricePinnedTier(rig().census, rig().request(floorTotal - 1), rig().figures.configuration,
                                       Policy::macOS(), v41plantest::passTransient(), device(1 << 30, 0, 0),
                                       [&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(price.noCensus);
    EXPECT_FALSE(price.pinPlan.has_value());
    EXPECT_TRUE(lines.empty());
    // The pass is still priced without a pin plan, and it takes the whole 40-token prompt at once.
    EXPECT_EQ(price.prefillPassTokens, 40);
    DeepSeekV41PinnedTierRequest unbounded = rig().request(std::numeric_limits<std::uint64_t>::max());
    const auto plan = DeepSeekV41ProductMemoryBudget::plan(unbounded.plan, rig().figures.configuration, Policy::macOS(),
                                                           v41plantest::passTransient());
    // The requirement is the same as under an unbounded budget, less the padding: a plan requiring
    // 900 bytes, 100 of them padding, would give 800.
    EXPECT_EQ(price.unpaddedRequirementBytes, plan.requiredBudgetBytes - plan.productFloorPaddingBytes);
}

TEST(V41PinnedTier, BothLimitsUnknownPlansWithoutACeilingAndABudgetPinsTwoBlocks) {
    const WorkingSetFloor floor = rig().floor();
    const auto boundaries = DeepSeekV4MemoryDial::pinBoundaries(*rig().census, floor, std::nullopt, false);
    // An assertion that stops the test, because reading index 2 of a shorter list would be out of
    // bounds.
    ASSERT_GE(boundaries.size(), 3u);
    // The third boundary is the budget at which two blocks are pinned, as the checks below
    // confirm.
    const std::uint64_t budget = boundaries[2];
    std::vector<std::string> lines;
    const auto price = pricePinnedTier(rig().census, rig().request(budget), rig().figures.configuration,
                                       Policy::macOS(), v41plantest::passTransient(), device(0, 0, 0),
                                       [&lines](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(price.pinPlan.has_value());
    EXPECT_EQ(price.pinPlan->pinnedLayers.size(), 2u);
    // The planner is called directly with the same 8 new tokens and nullopt as the ceiling.
    // Equality shows that the unknown limits reached it as no ceiling, and not as a ceiling of
    // zero bytes.
    EXPECT_EQ(*price.pinPlan, DeepSeekV4MemoryDial::plan(budget, *rig().census, floor, 8, std::nullopt));
    // Comparing the whole vector also requires that exactly one line was logged.
    EXPECT_EQ(lines, (std::vector<std::string>{"V4.1 GPU residency: recommended working set unknown, MLX memory "
                                               "limit unknown, largest buffer unknown"}));
}

// The MLX limit is left unset and must read as unknown between two known ones. The known values
// differ, so swapped fields would show, and the expected text uses ByteSize::format so that the
// test does not fix how sizes are written.
TEST(V41PinnedTier, TheResidencyLineFormatsKnownLimits) {
    GPUResidencyLimits limits;
    limits.recommendedWorkingSetBytes = 1'000;
    limits.maximumBufferBytes = 2'048;
    EXPECT_EQ(gpuResidencyLine(limits), "V4.1 GPU residency: recommended working set " + ByteSize::format(1'000) +
                                            ", MLX memory limit unknown, largest buffer " + ByteSize::format(2'048));
}

}  // namespace
}  // namespace corvane
