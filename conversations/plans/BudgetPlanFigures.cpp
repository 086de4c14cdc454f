// The figures the budget dial shows for a plan: working floor, staged layer, spare budget, bytes
// read and saved per token, and how much of the model is pinned.
#include <algorithm>

#include "conversations/plans/BudgetPlan.hpp"
#include "conversations/plans/PlanKind.hpp"
#include "conversations/plans/Qwen4DialQuestions.hpp"

namespace corvane {

std::uint64_t BudgetPlan::executionFloorBytes() const { return planKindOf(strategy).executionFloorBytes(*this); }

std::uint64_t BudgetPlan::stagedBytes() const {
    // A staged layer counts only under the residency strategy, with a pin plan that projects at
    // least one staged layer and a read-ahead depth of 1 or more.
    if (strategy != Strategy::residency || !pinPlan || readAheadDepth < 1 || pinPlan->projectedStagedLayerCount < 1) {
        return 0;
    }
    // The first layer is left out of the maximum, and the cap keeps the staged figure from
    // exceeding the floor it is shown with.
    return std::min(profile.largestLaterLayerBytes(), pinPlan->floorTotalBytes());
}

std::uint64_t BudgetPlan::spareBudgetBytes() const { return planKindOf(strategy).spareBudgetBytes(*this); }

std::uint64_t BudgetPlan::bytesReadPerToken() const {
    if (qwen4Plan) return qwen4Plan->readBytesPerToken;
    if (pinPlan) return pinPlan->projectedBytesPerTokenRead;
    // With no pin plan, a runnable budget on a DeepSeek ladder holds nothing resident, so each
    // token reads the full census total.
    if (strategy == Strategy::boundedLayerStreaming && isRunnable() && profile.deepSeekLadder) {
        return profile.deepSeekLadder->census.totalBytesPerToken();
    }
    return 0;
}

bool BudgetPlan::plansBytesRead() const {
    // These conditions mirror the branches of bytesReadPerToken. A new source of reads there needs
    // its condition here, or its figure would count as unplanned.
    return qwen4Plan || pinPlan ||
           (strategy == Strategy::boundedLayerStreaming && isRunnable() && profile.deepSeekLadder);
}

std::optional<std::uint64_t> BudgetPlan::streamedBytesPerToken() const {
    std::uint64_t streamed = 0;
    if (profile.qwen4) {
        // The floor rung serves as the case with nothing resident, planned at the profile's own
        // number of positions.
        streamed = qwen4RungPlan(*profile.qwen4, Qwen4MemoryRung::floor, profile.qwen4->positions).readBytesPerToken;
    } else if (profile.deepSeekLadder) {
        streamed = profile.deepSeekLadder->census.totalBytesPerToken();
    } else {
        streamed = pinnableCensus().totalMeasuredBytesPerToken();
    }
    // A total of 0 becomes none, so a profile without read figures is not taken for a model that
    // reads nothing.
    if (streamed == 0) return std::nullopt;
    return streamed;
}

std::uint64_t BudgetPlan::bytesSavedPerToken() const {
    if (qwen4Plan && profile.qwen4) {
        // The floor is planned at the profile's positions and serves as the baseline; the saving
        // is what the current rung reads less than that.
        const Qwen4MemoryPlan floor = qwen4RungPlan(*profile.qwen4, Qwen4MemoryRung::floor, profile.qwen4->positions);
        return planDifferenceBytes(floor.readBytesPerToken, qwen4Plan->readBytesPerToken);
    }
    return pinPlan ? pinPlan->projectedBytesPerTokenSaved : 0;
}

std::int64_t BudgetPlan::layerCount() const {
    if (profile.qwen4) return profile.qwen4->ladder.config.numberOfLayers;
    if (profile.deepSeekLadder)
        return static_cast<std::int64_t>(profile.deepSeekLadder->census.layerReadBytes().size());
    return static_cast<std::int64_t>(profile.census.layerStoredBytes().size());
}

std::int64_t BudgetPlan::pinnedLayerCount() const {
    // Qwen4 layers are counted as all or none: any pinned dense bytes count as every layer.
    if (qwen4Plan) return qwen4Plan->pinnedLayerDenseBytes != 0 ? layerCount() : 0;
    return pinPlan ? static_cast<std::int64_t>(pinPlan->pinnedLayers.size()) : 0;
}

bool BudgetPlan::pinsOutputHead() const {
    if (qwen4Plan) return qwen4Plan->pinnedHeadBytes != 0;
    // pinnedGlobals can also hold the whole globals bundle, so its presence alone is not enough;
    // the unit must be the output head.
    return pinPlan && pinPlan->pinnedGlobals && pinPlan->pinnedGlobals->unit.as<PinUnit::OutputHead>() != nullptr;
}

std::int64_t BudgetPlan::pinnedExpertCount() const {
    if (qwen4Plan) return qwen4Plan->pinnedExpertBytes != 0 ? layerCount() : 0;
    if (!pinPlan || !pinPlan->residentExperts) return 0;
    return static_cast<std::int64_t>(pinPlan->residentExperts->size());
}

std::int64_t BudgetPlan::projectionCount() const {
    // Uses the layer count because pinnedExpertCount reports whole layers for Qwen4, so the two
    // read as n of n or 0 of n.
    if (profile.qwen4) return profile.qwen4->ladder.config.numberOfLayers;
    if (profile.deepSeekLadder) {
        return static_cast<std::int64_t>(profile.deepSeekLadder->census.routedExpertParts().size());
    }
    return 0;
}

std::optional<FullExpertResidency> BudgetPlan::fullExpertResidencyShortfall() const {
    const FullExpertResidency full = fullResidency();
    const std::uint64_t share = balancedShareBytes();
    if (const auto* above = std::get_if<FullExpertResidency::AboveResidencyCeiling>(&full.value)) {
        // Reported only when the experts would fit the share, since otherwise the budget is the
        // obstacle and not the GPU. If 50 is required, a device ceiling of 100 gives a share of 60
        // and a shortfall; a ceiling of 80 gives 48 and none.
        if (above->requiredBytes <= share) return full;
        return std::nullopt;
    }
    if (std::holds_alternative<FullExpertResidency::NotEveryExpertOffered>(full.value)) {
        // The rungs are rebuilt without the residency ceiling, so the top rung is weighed against
        // the share by its size alone.
        const std::vector<std::uint64_t> rungs = plannerRungs(true, std::nullopt);
        if (!rungs.empty() && rungs.back() <= share) return full;
    }
    return std::nullopt;
}

}  // namespace corvane
