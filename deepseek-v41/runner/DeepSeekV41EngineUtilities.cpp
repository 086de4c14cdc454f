/*
 * Translates between the pin plan, the counters and the run engine's needs, with no state kept
 * between calls. Two functions deal with the plan: one turns its resident experts into sets by
 * layer, the other compares its totals with what the artifact really holds. Both throw when the
 * plan cannot be honoured. The other two shape a pass's timings into a log line and choose the
 * source of the read figures.
 */
#include "deepseek-v41/runner/DeepSeekV41EngineUtilities.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/text/NumberText.hpp"
#include "runners/engine/PipelineReadAccounting.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

constexpr double phaseFloorSeconds = 0.005;

}  // namespace

std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>> DeepSeekV41RunEngineUtilities::residentExpertProjections(
    const PinPlan& plan) {
    std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>> projections;
    if (!plan.residentExperts) return projections;
    for (const PinDecision& decision : *plan.residentExperts) {
        const auto* routed = decision.unit.as<PinUnit::RoutedExperts>();
        // The range is tested on the signed index, before the cast below would turn a negative one
        // into a huge position.
        if (!routed || routed->projection < 0 ||
            routed->projection >= static_cast<std::int64_t>(allDeepSeekV41ExpertProjections.size())) {
            throw RunError(RunError::PinPlanInvalid{"the plan holds a routed-expert unit V4.1 has no projection for"});
        }
        projections[routed->layer].insert(
            allDeepSeekV41ExpertProjections[static_cast<std::size_t>(routed->projection)]);
    }
    return projections;
}

std::string DeepSeekV41RunEngineUtilities::profileLine(const DeepSeekV41DecodeProfileRecorder::Pass& pass) {
    std::vector<std::pair<std::string, double>> phases;
    for (const auto& [name, seconds] : pass.phaseSeconds) {
        // A phase of 0.004 s is left out and one of 0.005 s is kept, so the listed phases may add
        // up to less than the pass.
        if (seconds >= phaseFloorSeconds) phases.emplace_back(name, seconds);
    }
    // The stable sort keeps phases of equal length in the order the recorder gave them.
    std::stable_sort(phases.begin(), phases.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string line = "[v41 profile] " + fixedText(pass.seconds, 3) + " s pass: ";
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (i > 0) line += ", ";
        line += phases[i].first + " " + fixedText(phases[i].second, 3);
    }
    // Megabytes are decimal: 12,400,000 bytes print as 12 MB.
    return line + "; dense " + std::to_string(pass.densePreads) + " reads " +
           fixedText(static_cast<double>(pass.densePreadBytes) / 1e6, 0) + " MB in " +
           fixedText(pass.densePreadSeconds, 3) + " s; " + std::to_string(pass.forcedSyncs) + " forced syncs; " +
           std::to_string(pass.budgetChecks) + " budget checks " + fixedText(pass.budgetCheckSeconds, 3) + " s";
}

DeepSeekV4ReadAccountingSnapshot DeepSeekV41RunEngineUtilities::countedReads(
    const DeepSeekV4ReadAccountingSnapshot& accounting, const std::optional<ReadPipelineCounters>& counters) {
    // The overflow flag is also carried over from the accounting, along with the bytes served from
    // pins.
    return counters ? pipelineReadAccounting(*counters, accounting.pinnedServedBytes, accounting.didOverflow)
                    : accounting;
}

void DeepSeekV41RunEngineUtilities::requirePinsHeld(const PinPlan& plan, std::int64_t heldBlocks, bool heldHead,
                                                    std::uint64_t heldTierBytes, std::uint64_t heldExpertBytes) {
    std::int64_t blocks = 0;
    // Pinned units of another kind are not counted as blocks, though their bytes still belong to
    // the plan's total compared below.
    for (const PinDecision& decision : plan.pinnedLayers) {
        if (decision.unit.as<PinUnit::DeterministicLayer>()) ++blocks;
    }
    const bool head = plan.pinsOutputHead();
    const auto refuse = [](const std::string& what) { throw RunError(RunError::PinPlanInvalid{what}); };
    // Expert bytes are compared first, so when the other pins differ too, the error names the
    // experts.
    if (heldExpertBytes != plan.expertHotSetBytes) {
        refuse("the plan holds " + std::to_string(plan.expertHotSetBytes) +
               " B of routed experts and the artifact reserved " + std::to_string(heldExpertBytes) + " B for them");
    }
    // The match must be exact: an artifact that holds more than planned is refused just like one
    // that holds less.
    if (heldBlocks != blocks || heldHead != head || heldTierBytes != plan.pinnedBytes) {
        refuse("the plan pins " + std::to_string(blocks) + " blocks" + (head ? " and the output head" : "") + " in " +
               std::to_string(plan.pinnedBytes) + " B and the artifact holds " + std::to_string(heldBlocks) +
               " blocks" + (heldHead ? " and the output head" : "") + " in " + std::to_string(heldTierBytes) + " B");
    }
}

}  // namespace corvane
