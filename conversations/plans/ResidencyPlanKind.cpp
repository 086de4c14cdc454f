// The residency plan: the general dial planner pins whole layers, then the globals, then experts,
// and stages the next layer ahead of the one computing.
#include <algorithm>

#include "conversations/plans/PlanKind.hpp"
#include "display-text/CVFormat.hpp"
#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/MemoryDialError.hpp"
#include "runs/memory/MemoryDialPlanner.hpp"

namespace corvane {

namespace {

// pinned / stored x 100 rounded to the nearest whole number, halves away from zero; the stored
// total is taken as 1 when below 2.
std::uint64_t residencyPinnedPercent(std::uint64_t pinnedBytes, std::uint64_t storedBytes) {
    // Taking 0 as 1 avoids a division by zero. The sums use 128 bits because a byte count times
    // 200 can pass 64 bits.
    const unsigned __int128 stored = storedBytes < 2 ? 1 : storedBytes;
    // Adding the stored total before dividing by twice that total is what rounds to the nearest: 1
    // of 8 bytes gives (200 + 8) / 16 = 13, from 12.5.
    const unsigned __int128 doubled = static_cast<unsigned __int128>(pinnedBytes) * 200 + stored;
    const unsigned __int128 percent = doubled / (2 * stored);
    return percent > bytes::maxU64 ? bytes::maxU64 : static_cast<std::uint64_t>(percent);
}

class ResidencyPlanKind final : public PlanKind {
public:
    std::string_view name() const noexcept override { return "residency"; }
    BudgetPlan::Strategy strategy() const noexcept override { return BudgetPlan::Strategy::residency; }
    bool plans(const ModelID&, const MemoryProfile&) const override { return true; }
    // makePlan can only express read-ahead off or one layer deep, so 0 and 1 are the depths this
    // kind accepts.
    bool refusesReadAhead(std::int64_t depth) const override { return depth < 0 || depth >= 2; }

    void makePlan(BudgetPlan& plan) const override {
        // The DeepSeek dial has the last word for a profile with its inputs. If it refuses the
        // budget, the pin plan stays empty and the general planner is not tried.
        if (plan.profile.deepSeekLadder) {
            plan.pinPlan = deepSeekDialPinPlan(plan);
            return;
        }
        try {
            plan.pinPlan =
                MemoryDialPlanner::plan(plan.budgetBytes, plan.pinnableCensus(), plan.profile.workingSetFloor(),
                                        plan.readAheadDepth > 0 ? ReadAheadOption::depthOne : ReadAheadOption::off,
                                        ExpertHotSetOption::none(), std::nullopt, plan.maximumNewTokens);
        } catch (const MemoryDialError&) {
            // The planner refused the budget: the plan stays runnable without residency.
            plan.pinPlan.reset();
        }
    }

    std::uint64_t presetBudgetBytes(const BudgetPlan& plan, BudgetPlan::Preset preset) const override {
        const std::uint64_t ceiling = plan.deviceCeilingBytes;
        const std::uint64_t later = plan.profile.largestLaterLayerBytes();
        switch (preset) {
            // Leaves the switch for the shared return below, which answers with the profile's
            // minimum.
            case BudgetPlan::Preset::floor:
                break;
            case BudgetPlan::Preset::balanced:
                // The share is looked up as it stands and the largest later layer is added
                // afterwards, so the budget can end above the share: a share of 42, a rung of 40
                // and a later layer of 5 give 45.
                return bytes::saturatingAdd(
                    later, plan.rungAtOrBelow(plan.balancedShareBytes(), plan.layerRungBudgetsWithFullResidency(), 1));
            case BudgetPlan::Preset::generous:
                // Here the later layer is taken off the ceiling before the lookup and put back
                // after it. With a ceiling of 100 and a later layer of 10, the lookup runs at 90,
                // and a rung of 85 gives 95. A later layer larger than the ceiling looks up 0
                // instead of wrapping round.
                return bytes::saturatingAdd(
                    later, plan.rungAtOrBelow(later > ceiling ? 0 : ceiling - later, plan.rungBudgets(), 4));
        }
        return plan.profile.planMinimumBytes();
    }

    std::uint64_t executionFloorBytes(const BudgetPlan& plan) const override {
        if (!plan.pinPlan) return 0;
        return planDifferenceBytes(plan.pinPlan->floorTotalBytes(), plan.stagedBytes());
    }

    std::uint64_t spareBudgetBytes(const BudgetPlan& plan) const override {
        return plan.pinPlan ? plan.pinPlan->unusedBudgetBytes : 0;
    }

    std::optional<std::int64_t> longestConversationTokens(const BudgetPlan&) const override { return std::nullopt; }

    std::string rungDescription(const BudgetPlan& plan, BudgetPlan::Preset preset) const override {
        if (preset == BudgetPlan::Preset::floor) {
            return "The minimum that runs. Below this Corvane refuses. Nothing is pinned: every layer streams, "
                   "every token.";
        }
        // The figures come from a plan made at the preset's budget, not from the plan the user has
        // now.
        const BudgetPlan planned = plan.withBudget(plan.budgetBytesFor(preset));
        // A preset's budget may lie above the device ceiling. A result without pinned layers or
        // without a plan gets this sentence, so the percentage below is not worked out for it.
        if (planned.pinnedLayerCount() == 0 || (!planned.pinPlan && !planned.qwen4Plan)) {
            return "The first pin boundary this ladder has, plus the staged pair. This device cannot reach it.";
        }
        const std::uint64_t pinnedBytes = planned.pinPlan ? planned.pinPlan->pinnedBytes : 0;
        std::uint64_t stored = 0;
        // Saturating keeps a huge total from wrapping to a small one, which would inflate the
        // percentage. With 30 of 120 bytes pinned the text says 25 %.
        for (const std::uint64_t layer : plan.profile.census.layerStoredBytes()) {
            stored = bytes::saturatingAdd(stored, layer);
        }
        return "Keeps " + std::to_string(planned.pinnedLayerCount()) + " of " + std::to_string(plan.layerCount()) +
               " model layers in memory (" + CVFormat::bytes(pinnedBytes) + ", " +
               std::to_string(residencyPinnedPercent(pinnedBytes, stored)) +
               " % of their stored size) and prepares the next layer.";
    }
};

}  // namespace

const std::vector<ModelID>& BudgetPlan::layerPinningModels() {
    static const std::vector<ModelID> models{ModelID::kimiK3, ModelID::kimiK3Coded};
    return models;
}

// One object for the whole program, built on first use, so the pointers held by planKinds stay
// valid.
const PlanKind& residencyPlanKind() {
    static const ResidencyPlanKind kind;
    return kind;
}

}  // namespace corvane
