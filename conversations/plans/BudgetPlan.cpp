#include "conversations/plans/BudgetPlan.hpp"

#include <algorithm>
#include <utility>

#include "conversations/plans/Qwen4DialQuestions.hpp"
#include "runs/memory/ByteArithmetic.hpp"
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
    const auto& bounded = boundedStreamingModels();
    if (profile.qwen4) {
        strategy = Strategy::rungLadder;
    } else if (std::find(bounded.begin(), bounded.end(), model) != bounded.end()) {
        strategy = Strategy::boundedLayerStreaming;
    } else {
        strategy = Strategy::residency;
    }
    if (strategy == Strategy::residency && (readAheadDepth < 0 || readAheadDepth >= 2))
        readAheadRefusal = ReadAheadRefusal{readAheadDepth};
    if (refusal(budgetBytes, deviceCeilingBytes, profile)) return;

    if (profile.qwen4) {
        qwen4Plan = profile.qwen4->ladder.plan(budgetBytes, profile.qwen4->positions);
        return;
    }
    if (readAheadRefusal) return;
    try {
        if (profile.deepSeekLadder) {
            pinPlan =
                DeepSeekV4MemoryDial::plan(budgetBytes, profile.deepSeekLadder->census, profile.deepSeekLadder->floor,
                                           maximumNewTokens, residencyCeilingBytes);
        } else if (strategy == Strategy::residency) {
            pinPlan = MemoryDialPlanner::plan(budgetBytes, pinnableCensus(), profile.workingSetFloor(),
                                              readAheadDepth > 0 ? ReadAheadOption::depthOne : ReadAheadOption::off,
                                              ExpertHotSetOption::none(), std::nullopt, maximumNewTokens);
        }
    } catch (const MemoryDialError&) {
        // The planner refused the budget: the plan stays runnable without residency.
        pinPlan.reset();
    }
}

BudgetPlan BudgetPlan::withBudget(std::uint64_t budget) const {
    return BudgetPlan(model, modelName, profile, budget, maximumNewTokens, deviceCeilingBytes, residencyCeilingBytes,
                      readAheadDepth);
}

const std::vector<ModelID>& BudgetPlan::boundedStreamingModels() {
    static const std::vector<ModelID> models{ModelID::deepseekV4Flash, ModelID::deepseekV41Flash};
    return models;
}

const std::vector<ModelID>& BudgetPlan::layerPinningModels() {
    static const std::vector<ModelID> models{ModelID::kimiK3, ModelID::kimiK3Coded};
    return models;
}

ArtifactCensus BudgetPlan::pinnableCensus() const {
    const auto& layerPinning = layerPinningModels();
    const bool holdsGlobals = std::find(layerPinning.begin(), layerPinning.end(), model) == layerPinning.end();
    return holdsGlobals ? profile.census : profile.census.withoutGlobalsBundle();
}

std::optional<BudgetPlan::Refusal> BudgetPlan::refusal(std::uint64_t budget, std::uint64_t ceiling,
                                                       const MemoryProfile& profile) {
    if (ceiling < budget) return Refusal{ceiling, budget, Refusal::Reason::aboveDeviceCeiling};
    const std::uint64_t minimum = profile.planMinimumBytes();
    if (budget >= minimum) return std::nullopt;
    Refusal::Reason reason = Refusal::Reason::belowWorkingFloor;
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
    return budgetBytes <= deviceCeilingBytes && budgetBytes >= profile.planMinimumBytes();
}

bool BudgetPlan::isRunnable() const { return budgetFits() && !readAheadRefusal; }

std::vector<std::uint64_t> BudgetPlan::plannerRungs(bool includeExperts,
                                                    std::optional<std::uint64_t> residencyCeiling) const {
    if (profile.qwen4) {
        std::vector<std::uint64_t> rungs;
        for (const auto& point : profile.qwen4->snapPoints) {
            if (includeExperts || point.rung != Qwen4MemoryRung::everything) rungs.push_back(point.bytes);
        }
        return rungs;
    }
    try {
        if (profile.deepSeekLadder) {
            return DeepSeekV4MemoryDial::pinBoundaries(profile.deepSeekLadder->census, profile.deepSeekLadder->floor,
                                                       residencyCeiling, includeExperts);
        }
        return MemoryDialPlanner::pinBoundaries(pinnableCensus(), profile.workingSetFloor(), ExpertHotSetOption::none(),
                                                includeExperts);
    } catch (const MemoryDialError&) {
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
        if (rungs.empty() || *full > rungs.back()) rungs.push_back(*full);
    }
    return rungs;
}

std::uint64_t BudgetPlan::rungAtOrBelow(std::uint64_t target, const std::vector<std::uint64_t>& rungs,
                                        std::size_t fallbackIndex) const {
    if (rungs.size() < 2) return profile.planMinimumBytes();
    for (std::size_t index = rungs.size() - 1; index >= 1; --index) {
        if (rungs[index] <= target) return rungs[index];
    }
    return rungs[std::min(rungs.size() - 1, fallbackIndex)];
}

std::uint64_t BudgetPlan::balancedShareBytes() const {
    return deviceCeilingBytes / 5 * 3 + deviceCeilingBytes % 5 * 3 / 5;
}

std::uint64_t BudgetPlan::balancedRungLadderBudget() const {
    const std::uint64_t share = balancedShareBytes();
    const std::uint64_t rung = rungAtOrBelow(share, rungBudgets(), 1);
    if (share < rung || !profile.qwen4) return rung;
    const auto& points = profile.qwen4->snapPoints;
    const auto point = std::find_if(points.begin(), points.end(), [&](const auto& p) { return p.bytes == rung; });
    if (point == points.end()) return rung;
    const std::int64_t positions = std::max<std::int64_t>(profile.qwen4->positions, 32'768);
    const std::uint64_t envelope = qwen4RungEnvelopeBytes(*profile.qwen4, point->rung, positions);
    return std::max(rung, std::min(share, envelope));
}

std::uint64_t BudgetPlan::budgetBytesFor(Preset preset) const {
    const std::uint64_t minimum = profile.planMinimumBytes();
    const std::uint64_t ceiling = deviceCeilingBytes;
    const std::uint64_t share = balancedShareBytes();
    switch (strategy) {
        case Strategy::residency: {
            const std::uint64_t later = profile.largestLaterLayerBytes();
            switch (preset) {
                case Preset::floor:
                    return minimum;
                case Preset::balanced:
                    return bytes::saturatingAdd(later, rungAtOrBelow(share, layerRungBudgetsWithFullResidency(), 1));
                case Preset::generous:
                    return bytes::saturatingAdd(later,
                                                rungAtOrBelow(later > ceiling ? 0 : ceiling - later, rungBudgets(), 4));
            }
            break;
        }
        case Strategy::boundedLayerStreaming: {
            switch (preset) {
                case Preset::floor:
                    return minimum;
                case Preset::balanced: {
                    const std::vector<std::uint64_t> layers = layerRungBudgetsWithFullResidency();
                    if (layers.size() < 2) return minimum;
                    if (layers.back() <= share) return layers.back();
                    return rungAtOrBelow(share, layers, 1);
                }
                case Preset::generous: {
                    const std::vector<std::uint64_t> rungs = rungBudgets();
                    if (rungs.size() >= 2 && rungs[1] > ceiling) return rungs[1];
                    return std::max(minimum, ceiling);
                }
            }
            break;
        }
        case Strategy::rungLadder: {
            switch (preset) {
                case Preset::floor:
                    if (!profile.qwen4) return minimum;
                    return std::max(minimum, qwen4FloorBudgetWithReadAheadBytes(*profile.qwen4));
                case Preset::balanced:
                    return balancedRungLadderBudget();
                case Preset::generous:
                    return std::max(minimum, ceiling);
            }
            break;
        }
    }
    return minimum;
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
    return "Floor";
}

}  // namespace corvane
