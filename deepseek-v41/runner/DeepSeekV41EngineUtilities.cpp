#include "deepseek-v41/runner/DeepSeekV41EngineUtilities.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "runners/cancellation/RunCancellation.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

// printf-style formatting of one short figure group.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    const int length = std::snprintf(nullptr, 0, format, args...);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, args...);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

constexpr double phaseFloorSeconds = 0.005;

}  // namespace

std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>> DeepSeekV41RunEngineUtilities::residentExpertProjections(
    const PinPlan& plan) {
    std::map<std::int64_t, std::set<DeepSeekV41ExpertProjection>> projections;
    if (!plan.residentExperts) return projections;
    for (const PinDecision& decision : *plan.residentExperts) {
        const auto* routed = decision.unit.as<PinUnit::RoutedExperts>();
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
        if (seconds >= phaseFloorSeconds) phases.emplace_back(name, seconds);
    }
    std::stable_sort(phases.begin(), phases.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string line = formatted("[v41 profile] %.3f s pass: ", pass.seconds);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (i > 0) line += ", ";
        line += phases[i].first + formatted(" %.3f", phases[i].second);
    }
    line += formatted("; dense %lld reads %.0f MB in %.3f s; %lld forced syncs; %lld budget checks %.3f s",
                      static_cast<long long>(pass.densePreads), static_cast<double>(pass.densePreadBytes) / 1e6,
                      pass.densePreadSeconds, static_cast<long long>(pass.forcedSyncs),
                      static_cast<long long>(pass.budgetChecks), pass.budgetCheckSeconds);
    return line;
}

DeepSeekV4ReadAccountingSnapshot DeepSeekV41RunEngineUtilities::countedReads(
    const DeepSeekV4ReadAccountingSnapshot& accounting, const std::optional<ReadPipelineCounters>& counters) {
    if (!counters) return accounting;
    const std::uint64_t dense = counters->kind(ReadKind::dense).bytesLanded;
    const std::uint64_t other = counters->kind(ReadKind::other).bytesLanded;
    const std::uint64_t expert = counters->kind(ReadKind::expert).bytesLanded;
    const bool overflowed = dense > UINT64_MAX - other;
    return DeepSeekV4ReadAccountingSnapshot(overflowed ? UINT64_MAX : dense + other, expert,
                                            accounting.pinnedServedBytes, accounting.didOverflow || overflowed);
}

void DeepSeekV41RunEngineUtilities::requirePinsHeld(const PinPlan& plan, std::int64_t heldBlocks, bool heldHead,
                                                    std::uint64_t heldTierBytes, std::uint64_t heldExpertBytes) {
    std::int64_t blocks = 0;
    for (const PinDecision& decision : plan.pinnedLayers) {
        if (decision.unit.as<PinUnit::DeterministicLayer>()) ++blocks;
    }
    const bool head = plan.pinsOutputHead();
    const auto refuse = [](const std::string& what) { throw RunError(RunError::PinPlanInvalid{what}); };
    if (heldExpertBytes != plan.expertHotSetBytes) {
        refuse("the plan holds " + std::to_string(plan.expertHotSetBytes) +
               " B of routed experts and the artifact reserved " + std::to_string(heldExpertBytes) + " B for them");
    }
    if (heldBlocks != blocks || heldHead != head || heldTierBytes != plan.pinnedBytes) {
        refuse("the plan pins " + std::to_string(blocks) + " blocks" + (head ? " and the output head" : "") + " in " +
               std::to_string(plan.pinnedBytes) + " B and the artifact holds " + std::to_string(heldBlocks) +
               " blocks" + (heldHead ? " and the output head" : "") + " in " + std::to_string(heldTierBytes) + " B");
    }
}

bool isCancellationError(const std::exception_ptr& error) { return isRunCancellation(error); }

}  // namespace corvane
