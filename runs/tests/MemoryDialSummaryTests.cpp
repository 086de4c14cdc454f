/*
 * Checks the text a memory plan is turned into, first through the static number formatters and
 * then through whole summaries. The plan tests start from soundPlan(), as it stands or with a few
 * fields changed, so the expected strings depend on that fixture's small byte counts. Labels the
 * plan cannot support must be absent, not blank.
 */
#include <gtest/gtest.h>

#include <limits>

#include "runs/memory/MemoryDialSummary.hpp"
#include "runs/tests/MemoryDialFixtures.hpp"

namespace corvane {
namespace {

using testing_fixtures::soundPlan;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

TEST(MemoryDialSummaryText, BudgetAndGibibytes) {
    // Decimals shrink as the number grows: 1.5 GiB shows two, 12.5 shows one and 150.4 none. A
    // whole 64 GiB shows none either.
    EXPECT_EQ(MemoryDialSummary::budgetText(64 * GiB), "64 GiB");
    EXPECT_EQ(MemoryDialSummary::budgetText(GiB + GiB / 2), "1.50 GiB");
    EXPECT_EQ(MemoryDialSummary::budgetText(static_cast<std::uint64_t>(150.4 * static_cast<double>(GiB))), "150 GiB");
    EXPECT_EQ(MemoryDialSummary::gibibytesText(static_cast<std::uint64_t>(12.5 * static_cast<double>(GiB))), "12.5");
    EXPECT_EQ(MemoryDialSummary::gibibytesText(0), "0.00");
    // Projection numbers are stored from 0 and shown from 1, while the layer number is shown as
    // stored.
    EXPECT_EQ(PinUnit::routedExperts(3, 0).summaryText(), "layer 3's routed experts, projection 1");
    EXPECT_EQ(PinUnit::expertHotSet(8).summaryText(), "an expert hot set of 8/layer");
}

TEST(MemoryDialSummary, DescribesThePlan) {
    const MemoryDialSummary summary(soundPlan());
    EXPECT_EQ(summary.headline, "1 of 3 layers held in RAM");
    EXPECT_EQ(summary.readAheadLabel, "read-ahead: 1 of 2 streamed layers staged");
    EXPECT_EQ(summary.nextStepLabel, std::optional<std::string>("+0.00 GiB pins the globals bundle"));
    EXPECT_EQ(summary.nextStepBudgetBytes, std::optional<std::uint64_t>(36));
    EXPECT_EQ(summary.floorLabel, "0.00 GiB minimum \u2014 widest layer widened + expert pool + working reserve");
    EXPECT_EQ(summary.perTokenLabel, "0.0 GB read per token, was 0.0 GB");
    ASSERT_TRUE(summary.tokenSecondsLabel.has_value());
    EXPECT_EQ(*summary.tokenSecondsLabel, "\u224853.4 s/token (USB4 rig, baseline 85.6 s)");
    ASSERT_EQ(summary.warnings.size(), 1u);
    EXPECT_EQ(summary.warnings[0], "layer 0 read-ahead pair refused (needs 3 B more)");
}

TEST(MemoryDialSummary, WarnsInItsFixedOrder) {
    auto plan = soundPlan();
    plan.pinnedLayers.clear();
    plan.nextPinBudgetBytes = 1234567;
    plan.pinnedBytesPerToken += 1;
    // Five refused pairs now exist; three get their own warning and the other two are counted
    // together. The pair at index 2 is the last one named, so the extreme size copied there
    // appears in warnings[3].
    for (int i = 0; i < 4; ++i) plan.refusedPairs.push_back(plan.refusedPairs.front());
    plan.refusedPairs.back().residentBytes = std::numeric_limits<std::uint64_t>::max();
    plan.refusedPairs[2] = plan.refusedPairs.back();
    const MemoryDialSummary summary(plan);
    EXPECT_EQ(summary.headline, "no layers held in RAM \u2014 2 stream");
    ASSERT_EQ(summary.warnings.size(), 6u);
    EXPECT_EQ(
        summary.warnings[0],
        "nothing fits above the floor: 1 B of headroom, and the first pin needs a declared budget of 1,234,567 B");
    EXPECT_EQ(summary.warnings[3], "layer 0 read-ahead pair refused (needs 9,223,372,036,854,775,808 B more)");
    EXPECT_EQ(summary.warnings[4], "and 2 more refused read-ahead pairs");
    EXPECT_EQ(summary.warnings[5], "per-token byte buckets do not sum to the measured total");
}

TEST(MemoryDialSummary, LeavesOutWhatThePlanDoesNotSupport) {
    auto plan = soundPlan();
    plan.calibrationLabel.reset();
    plan.nextPinBudgetBytes = plan.budgetBytes;
    plan.baselineTokenSeconds = -1;
    const MemoryDialSummary summary(plan);
    EXPECT_FALSE(summary.tokenSecondsLabel.has_value());
    EXPECT_FALSE(summary.nextStepLabel.has_value());
    // A next budget equal to the current one offers no step, so the label goes, but the raw number
    // is still passed on.
    EXPECT_EQ(summary.nextStepBudgetBytes, std::optional<std::uint64_t>(plan.budgetBytes));
    plan = soundPlan();
    plan.baselineTokenSeconds = -1;
    // With the calibration label back, a baseline of -1 is shown as 53.4 s, the projected time
    // itself.
    EXPECT_EQ(*MemoryDialSummary(plan).tokenSecondsLabel, "\u224853.4 s/token (USB4 rig, baseline 53.4 s)");
}

}  // namespace
}  // namespace corvane
