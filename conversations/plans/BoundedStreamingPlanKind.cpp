// The bounded streaming plan of the DeepSeek Flash models: every layer streams within a bounded
// working set, and a budget above the floor holds layers, the output head and then whole expert
// projections resident on the model's own dial.
#include <algorithm>

#include "conversations/plans/PlanKind.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {

namespace {

// Holds no data of its own, so one const instance can serve every plan. The plan is passed into
// each call that needs it, and makePlan is the only method here that writes to it.
class BoundedStreamingPlanKind final : public PlanKind {
public:
    std::string_view name() const noexcept override { return "bounded layer streaming"; }
    BudgetPlan::Strategy strategy() const noexcept override { return BudgetPlan::Strategy::boundedLayerStreaming; }
    // Matches on the model id alone. The memory profile plays no part, so a listed model is
    // planned this way whatever its profile says.
    bool plans(const ModelID& model, const MemoryProfile&) const override {
        const auto& models = BudgetPlan::boundedStreamingModels();
        return std::find(models.begin(), models.end(), model) != models.end();
    }
    bool refusesReadAhead(std::int64_t) const override { return false; }

    // Runs from the BudgetPlan constructor only after the budget and read-ahead checks have
    // passed. A refused plan therefore never gets here and keeps an empty pinPlan.
    void makePlan(BudgetPlan& plan) const override { plan.pinPlan = deepSeekDialPinPlan(plan); }

    // Nothing here reads plan.budgetBytes, so a preset stands for the same budget wherever the
    // dial is set. That is also why rungDescription can replan at a preset without shifting it.
    std::uint64_t presetBudgetBytes(const BudgetPlan& plan, BudgetPlan::Preset preset) const override {
        const std::uint64_t minimum = plan.profile.planMinimumBytes();
        switch (preset) {
            case BudgetPlan::Preset::floor:
                break;
            case BudgetPlan::Preset::balanced: {
                const std::uint64_t share = plan.balancedShareBytes();
                const std::vector<std::uint64_t> layers = plan.layerRungBudgetsWithFullResidency();
                // Fewer than two entries means there is no pin step above the floor to choose, so
                // the preset falls back to the minimum.
                if (layers.size() < 2) return minimum;
                if (layers.back() <= share) return layers.back();
                // Fallback index 1 keeps this preset off the floor rung. With layers {10, 20, 30},
                // a share of 25 gives 20, and a share of 15 also gives 20, because entry 0 is
                // never considered.
                return plan.rungAtOrBelow(share, layers, 1);
            }
            case BudgetPlan::Preset::generous: {
                const std::vector<std::uint64_t> rungs = plan.rungBudgets();
                // When even the first step above the floor exceeds the ceiling, that step is
                // returned unclamped. A plan made for it is refused as above the ceiling.
                if (rungs.size() >= 2 && rungs[1] > plan.deviceCeilingBytes) return rungs[1];
                // The maximum matters when the ceiling lies below the minimum. The minimum is then
                // returned, and it too is refused against the ceiling.
                return std::max(minimum, plan.deviceCeilingBytes);
            }
        }
        return minimum;
    }

    std::uint64_t executionFloorBytes(const BudgetPlan& plan) const override {
        if (!plan.isRunnable()) return 0;
        return plan.pinPlan ? plan.pinPlan->floorTotalBytes() : plan.profile.planMinimumBytes();
    }

    std::uint64_t spareBudgetBytes(const BudgetPlan& plan) const override {
        if (!plan.isRunnable()) return 0;
        if (plan.pinPlan) return plan.pinPlan->unusedBudgetBytes;
        // isRunnable has already established that the budget is at least the plan minimum, which
        // is the floor used when there is no pin plan, so the difference cannot be negative.
        return planDifferenceBytes(plan.budgetBytes, executionFloorBytes(plan));
    }

    std::optional<std::int64_t> longestConversationTokens(const BudgetPlan&) const override { return std::nullopt; }

    std::string rungDescription(const BudgetPlan& plan, BudgetPlan::Preset preset) const override {
        if (preset == BudgetPlan::Preset::floor) {
            return "The minimum envelope this model is admitted at. Nothing is held resident: every layer "
                   "streams, every token.";
        }
        // The figures below come from a second plan made at the preset's budget, not from the
        // budget the chat currently states.
        const BudgetPlan planned = plan.withBudget(plan.budgetBytesFor(preset));
        const std::string saved = CVFormat::bytes(planned.bytesSavedPerToken());
        const std::string head = planned.pinsOutputHead() ? " + output head" : "";
        const std::string layers = std::to_string(plan.layerCount());
        const std::int64_t pinned = planned.pinnedLayerCount();
        // A preset budget above the ceiling produces a plan without a pinPlan, so its pinned count
        // is 0 and it ends here.
        if (pinned == 0) return "The first pin boundary this ladder has. This device cannot reach it.";
        if (pinned < plan.layerCount()) {
            return std::to_string(pinned) + " of " + layers + " layers" + head + " resident — about " + saved +
                   " fewer bytes per token.";
        }
        std::string experts;
        if (planned.pinnedExpertCount() != 0) {
            experts = " and " + std::to_string(planned.pinnedExpertCount()) + " of " +
                      std::to_string(planned.projectionCount()) + " expert projections";
        }
        std::string text =
            "All " + layers + " layers" + head + experts + " resident — about " + saved + " fewer bytes per token.";
        if (preset == BudgetPlan::Preset::balanced) {
            // Asking the original plan gives the same answer as asking the replanned one, since
            // the shortfall depends on the profile and the two ceilings, not on the stated budget.
            if (const auto shortfall = plan.fullExpertResidencyShortfall())
                text += " " + plan.gpuResidencyText(*shortfall);
        }
        return text;
    }
};

}  // namespace

const std::vector<ModelID>& BudgetPlan::boundedStreamingModels() {
    static const std::vector<ModelID> models{ModelID::deepseekV4Flash, ModelID::deepseekV41Flash};
    return models;
}

const PlanKind& boundedStreamingPlanKind() {
    static const BoundedStreamingPlanKind kind;
    return kind;
}

}  // namespace corvane
