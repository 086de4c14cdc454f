/*
 * Settles a stated budget against a memory profile at construction, then answers questions about
 * the dial's rungs. The constructor selects a plan kind, applies the refusals and lets the kind
 * fill in the plan, so a refused plan has a strategy but no pin plan. Rung lists are rebuilt on
 * each call from the Qwen4 snap points, the DeepSeek ladder or the general planner, in that order
 * of preference. Preset budgets go out to the kind and may come back to the rung helpers here.
 * Dial errors from the planners end as an empty list or an unrepresentable answer.
 */
#include "conversations/plans/BudgetPlan.hpp"

#include <algorithm>
#include <utility>

#include "conversations/plans/PlanKind.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/MemoryDialError.hpp"
#include "runs/memory/MemoryDialPlanner.hpp"

namespace corvane {

BudgetPlan::BudgetPlan(ModelID model_, std::string modelName_, MemoryProfile profile_, std::uint64_t budgetBytes_,
                       std::int64_t maximumNewTokens_, std::uint64_t deviceCeilingBytes_,
                       std::optional<std::uint64_t> residencyCeilingBytes_, std::int64_t readAheadDepth_)
    : model(std::move(model_)),
      modelName(std::move(modelName_)),
      profile(std::move(profile_)),
      budgetBytes(budgetBytes_),
      maximumNewTokens(maximumNewTokens_),
      deviceCeilingBytes(deviceCeilingBytes_),
      residencyCeilingBytes(residencyCeilingBytes_),
      readAheadDepth(readAheadDepth_) {
    const PlanKind& kind = planKindFor(model, profile);
    // Set before the refusal checks because a refused plan still answers preset and figure calls,
    // which look up their kind through strategy.
    strategy = kind.strategy();
    if (kind.refusesReadAhead(readAheadDepth)) readAheadRefusal = ReadAheadRefusal{readAheadDepth};
    // Returning here leaves pinPlan and qwen4Plan empty. It also means makePlan may count on a
    // budget between the plan minimum and the device ceiling.
    if (refusal(budgetBytes, deviceCeilingBytes, profile) || readAheadRefusal) return;
    kind.makePlan(*this);
}

// Goes through the constructor, so strategy, refusals and pins are all worked out afresh and
// nothing from the current plan's result carries over.
BudgetPlan BudgetPlan::withBudget(std::uint64_t budget) const {
    return BudgetPlan(model, modelName, profile, budget, maximumNewTokens, deviceCeilingBytes, residencyCeilingBytes,
                      readAheadDepth);
}

ArtifactCensus BudgetPlan::pinnableCensus() const {
    const auto& layerPinning = layerPinningModels();
    const bool holdsGlobals = std::find(layerPinning.begin(), layerPinning.end(), model) == layerPinning.end();
    return holdsGlobals ? profile.census : profile.census.withoutGlobalsBundle();
}

std::optional<BudgetPlan::Refusal> BudgetPlan::refusal(std::uint64_t budget, std::uint64_t ceiling,
                                                       const MemoryProfile& profile) {
    // The ceiling is tested first and both bounds are inclusive. With a ceiling of 100 and a
    // minimum of 40, budgets 40 and 100 pass, 39 is refused with 40 needed, and 101 is refused
    // with 100 needed. If the ceiling is below the minimum, no budget passes.
    if (ceiling < budget) return Refusal{ceiling, budget, Refusal::Reason::aboveDeviceCeiling};
    const std::uint64_t minimum = profile.planMinimumBytes();
    if (budget >= minimum) return std::nullopt;
    Refusal::Reason reason = Refusal::Reason::belowWorkingFloor;
    // The minimum is the largest of three terms, so equality shows which one set it, and the order
    // of the tests settles ties. With a working floor of 30 and both other terms at 50, the
    // required minimum is named. An absent optional never equals the minimum.
    if (profile.requiredMinimumBudgetBytes == minimum) {
        reason = Refusal::Reason::belowRequiredMinimum;
    } else if (profile.onRecordMinimumBudgetBytes == minimum) {
        reason = Refusal::Reason::belowOnRecordMinimum;
    }
    return Refusal{minimum, budget, reason};
}

std::optional<BudgetPlan::Refusal> BudgetPlan::refusal() const {
    return refusal(budgetBytes, deviceCeilingBytes, profile);
}

std::uint64_t BudgetPlan::refusalShortfallBytes(std::uint64_t neededBytes, std::uint64_t statedBytes,
                                                Refusal::Reason reason) {
    // The operands are unsigned, so each difference is taken only after a comparison. Otherwise a
    // negative result would wrap to a huge shortfall.
    if (reason == Refusal::Reason::aboveDeviceCeiling) return statedBytes > neededBytes ? statedBytes - neededBytes : 0;
    return neededBytes > statedBytes ? neededBytes - statedBytes : 0;
}

RunError BudgetPlan::Refusal::runError(const ModelID& model) const {
    if (reason == Reason::aboveDeviceCeiling) {
        return RunError(RunError::PinPlanInvalid{"the stated budget " + std::to_string(statedBytes) +
                                                 " exceeds the device ceiling " + std::to_string(neededBytes)});
    }
    return RunError(RunError::BudgetBelowMinimum{statedBytes, neededBytes, model});
}

bool BudgetPlan::budgetFits() const {
    // Accepts exactly the budgets for which refusal returns nothing. Change the two together, or a
    // plan could be runnable and refused at once.
    return budgetBytes <= deviceCeilingBytes && budgetBytes >= profile.planMinimumBytes();
}

bool BudgetPlan::isRunnable() const { return budgetFits() && !readAheadRefusal; }

std::vector<std::uint64_t> BudgetPlan::plannerRungs(bool includeExperts,
                                                    std::optional<std::uint64_t> residencyCeiling) const {
    if (profile.qwen4) {
        std::vector<std::uint64_t> rungs;
        for (const auto& point : profile.qwen4->snapPoints) {
            // Only the everything rung counts as an expert rung here, so leaving it out yields the
            // layer boundaries.
            if (includeExperts || point.rung != Qwen4MemoryRung::everything) rungs.push_back(point.bytes);
        }
        return rungs;
    }
    try {
        if (profile.deepSeekLadder) {
            return DeepSeekV4MemoryDial::pinBoundaries(profile.deepSeekLadder->census, profile.deepSeekLadder->floor,
                                                       residencyCeiling, includeExperts);
        }
        // The residency ceiling is not passed on here; among the three sources only the DeepSeek
        // ladder takes it into account.
        return MemoryDialPlanner::pinBoundaries(pinnableCensus(), profile.workingSetFloor(), ExpertHotSetOption::none(),
                                                includeExperts);
    } catch (const MemoryDialError&) {
        // An empty list stands for a failed plan, so callers must check the size before they index
        // or call back().
        return {};
    }
}

std::vector<std::uint64_t> BudgetPlan::rungBudgets() const { return plannerRungs(true, residencyCeilingBytes); }

std::vector<std::uint64_t> BudgetPlan::pinBoundaries() const { return plannerRungs(false, residencyCeilingBytes); }

FullExpertResidency BudgetPlan::fullResidency() const {
    try {
        if (profile.deepSeekLadder) {
            return DeepSeekV4MemoryDial::fullResidencyBudget(profile.deepSeekLadder->census,
                                                             profile.deepSeekLadder->floor, residencyCeilingBytes);
        }
        return MemoryDialPlanner::fullResidencyBudget(pinnableCensus(), profile.workingSetFloor(),
                                                      ExpertHotSetOption::none());
    } catch (const MemoryDialError&) {
        return {FullExpertResidency::Unrepresentable{}};
    }
}

std::vector<std::uint64_t> BudgetPlan::layerRungBudgetsWithFullResidency() const {
    std::vector<std::uint64_t> rungs = pinBoundaries();
    if (const auto full = fullResidency().reachableBudgetBytes()) {
        // The strict comparison keeps the list ascending and free of a repeated last entry. {10,
        // 20} with a full budget of 30 becomes {10, 20, 30}, while a full budget of 20 changes
        // nothing.
        if (rungs.empty() || *full > rungs.back()) rungs.push_back(*full);
    }
    return rungs;
}

std::uint64_t BudgetPlan::rungAtOrBelow(std::uint64_t target, const std::vector<std::uint64_t>& rungs,
                                        std::size_t fallbackIndex) const {
    if (rungs.size() < 2) return profile.planMinimumBytes();
    // The size check above keeps size() - 1 from wrapping, and stopping at 1 leaves out the floor
    // entry. For {10, 20, 30}, target 25 gives 20; target 5 finds nothing, so fallback index 1
    // gives 20 and fallback index 9 is clamped to give 30.
    for (std::size_t index = rungs.size() - 1; index >= 1; --index) {
        if (rungs[index] <= target) return rungs[index];
    }
    return rungs[std::min(rungs.size() - 1, fallbackIndex)];
}

std::uint64_t BudgetPlan::balancedShareBytes() const {
    // Multiplying the ceiling by 3 first could overflow, so quotient and remainder are scaled
    // apart. For 13 this is 2 * 3 + 3 * 3 / 5 = 6 + 1 = 7, the same as 39 / 5 rounded down.
    return deviceCeilingBytes / 5 * 3 + deviceCeilingBytes % 5 * 3 / 5;
}

std::uint64_t BudgetPlan::budgetBytesFor(Preset preset) const {
    return planKindOf(strategy).presetBudgetBytes(*this, preset);
}

std::string_view rawValue(BudgetPlan::Preset preset) {
    switch (preset) {
        case BudgetPlan::Preset::floor:
            return "Floor";
        case BudgetPlan::Preset::balanced:
            return "Balanced";
        case BudgetPlan::Preset::generous:
            return "Generous";
    }
    // Reached only for a value outside the three enumerators.
    return "Floor";
}

}  // namespace corvane
