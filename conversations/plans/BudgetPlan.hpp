// A chat's memory plan: one stated budget against a model's memory profile, the device ceiling and
// the GPU residency ceiling. It settles the planning strategy, whether the budget is refused and
// why, the pin plan or Qwen4 rung plan that results, the dial's rungs and presets, the figures the
// dial shows and the texts that explain them. A stated budget is admitted or refused, never adjusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "conversations/plans/MemoryProfile.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "runs/contract/RunError.hpp"
#include "runs/memory/PinDecision.hpp"
#include "runs/memory/PinPlan.hpp"

namespace corvane {

// A saved read-ahead depth that the plan's strategy cannot honour.
struct ReadAheadRefusal {
    std::int64_t requestedDepth = 0;

    // "Saved read-ahead depth <n> is unavailable. ..." as the chat screen and the dial show it.
    std::string message() const;

    bool operator==(const ReadAheadRefusal&) const = default;
};

struct BudgetPlan {
    enum class Strategy { residency, boundedLayerStreaming, rungLadder };
    enum class Preset { floor, balanced, generous };

    struct Refusal {
        enum class Reason { belowWorkingFloor, belowOnRecordMinimum, belowRequiredMinimum, aboveDeviceCeiling };

        // The plan minimum for the three below-minimum reasons, the device ceiling above it.
        std::uint64_t neededBytes = 0;
        std::uint64_t statedBytes = 0;
        Reason reason = Reason::belowWorkingFloor;

        // The error that stops a turn before it starts.
        RunError runError(const ModelID& model) const;

        bool operator==(const Refusal&) const = default;
    };

    ModelID model;
    std::string modelName;
    MemoryProfile profile;
    std::uint64_t budgetBytes = 0;
    std::int64_t maximumNewTokens = 0;
    std::uint64_t deviceCeilingBytes = 0;
    std::optional<std::uint64_t> residencyCeilingBytes;
    std::int64_t readAheadDepth = 0;
    Strategy strategy = Strategy::residency;
    std::optional<ReadAheadRefusal> readAheadRefusal;
    std::optional<PinPlan> pinPlan;
    std::optional<Qwen4MemoryPlan> qwen4Plan;

    // Plans `budgetBytes`: strategy, read-ahead refusal, budget refusal, then the Qwen4 or pin plan.
    // A planner that refuses the budget leaves the plan without a pin plan and reports nothing more.
    BudgetPlan(ModelID model, std::string modelName, MemoryProfile profile, std::uint64_t budgetBytes,
               std::int64_t maximumNewTokens, std::uint64_t deviceCeilingBytes,
               std::optional<std::uint64_t> residencyCeilingBytes, std::int64_t readAheadDepth);

    // The same inputs planned for another stated budget.
    BudgetPlan withBudget(std::uint64_t budgetBytes) const;

    // The two DeepSeek Flash models, whose layers all stream within a bounded working set: the models
    // the bounded streaming plan kind serves.
    static const std::vector<ModelID>& boundedStreamingModels();
    // The Kimi K3 models, whose runners keep pinned layers but no globals bundle.
    static const std::vector<ModelID>& layerPinningModels();

    // Refusal.

    // A budget above the ceiling is refused against the ceiling alone; below the plan minimum it is
    // refused naming the term that set the minimum (required, then on-record, then working floor).
    static std::optional<Refusal> refusal(std::uint64_t budgetBytes, std::uint64_t deviceCeilingBytes,
                                          const MemoryProfile& profile);
    std::optional<Refusal> refusal() const;
    // Needed minus stated below a minimum, stated minus ceiling above it; 0 when negative.
    static std::uint64_t refusalShortfallBytes(std::uint64_t neededBytes, std::uint64_t statedBytes,
                                               Refusal::Reason reason);
    // Within the ceiling, at least the plan minimum and no refused read-ahead depth.
    bool isRunnable() const;
    // Within the ceiling and at least the plan minimum (the read-ahead depth not considered).
    bool budgetFits() const;

    // Rungs and presets.

    // Every rung of the dial, starting with its planner's floor.
    std::vector<std::uint64_t> rungBudgets() const;
    // The rungs before the first expert rung.
    std::vector<std::uint64_t> pinBoundaries() const;
    // pinBoundaries, then the budget that pins every candidate when it is reachable and above them.
    std::vector<std::uint64_t> layerRungBudgetsWithFullResidency() const;
    // From the last entry down to the second, the first at most `target`; else the entry at
    // min(count - 1, fallbackIndex). The plan minimum for a list of fewer than two entries.
    std::uint64_t rungAtOrBelow(std::uint64_t target, const std::vector<std::uint64_t>& rungs,
                                std::size_t fallbackIndex) const;
    // The budget a dial preset stands for; it may lie above the device ceiling. Sums saturate, so
    // a preset past 2^64 - 1 is refused above the ceiling rather than wrapped to a small budget.
    std::uint64_t budgetBytesFor(Preset preset) const;
    // Three fifths of the device ceiling, rounded down, without overflow.
    std::uint64_t balancedShareBytes() const;

    // Figures.

    std::uint64_t executionFloorBytes() const;
    std::uint64_t stagedBytes() const;
    std::uint64_t spareBudgetBytes() const;
    std::uint64_t bytesReadPerToken() const;
    // Whether bytesReadPerToken is a planned figure: there is a Qwen4 or pin plan, or the budget runs
    // a DeepSeek ladder that streams everything. Otherwise its 0 was neither planned nor measured.
    bool plansBytesRead() const;
    // What a token reads with nothing held resident (every layer, the globals and the routed
    // experts streamed), from the profile's census or ladder; none when the profile does not say.
    std::optional<std::uint64_t> streamedBytesPerToken() const;
    std::uint64_t bytesSavedPerToken() const;
    std::int64_t layerCount() const;
    std::int64_t pinnedLayerCount() const;
    bool pinsOutputHead() const;
    std::int64_t pinnedExpertCount() const;
    std::int64_t projectionCount() const;
    // Why every routed expert, which would fit the balanced share, still cannot be held resident.
    std::optional<FullExpertResidency> fullExpertResidencyShortfall() const;

    // Texts.

    std::string rungDescriptions(Preset preset) const;
    std::string projectionSummary() const;
    std::optional<std::string> firstTokenFillText() const;
    std::optional<std::string> pinUnitText() const;
    std::string gpuResidencyText(const FullExpertResidency& shortfall) const;

    bool operator==(const BudgetPlan&) const = default;

    // The profile's census as the general planner pins from it: without the globals bundle for a
    // runner that keeps none, whose reads then count every token.
    ArtifactCensus pinnableCensus() const;

private:
    // The full-residency answer of the profile's planner, with or without the residency ceiling.
    FullExpertResidency fullResidency() const;
    // The dial's rung list of the profile's planner; `includeExperts` keeps the expert rungs.
    std::vector<std::uint64_t> plannerRungs(bool includeExperts, std::optional<std::uint64_t> residencyCeiling) const;
};

// "Floor", "Balanced", "Generous".
std::string_view rawValue(BudgetPlan::Preset preset);
inline constexpr BudgetPlan::Preset allBudgetPlanPresets[] = {BudgetPlan::Preset::floor, BudgetPlan::Preset::balanced,
                                                              BudgetPlan::Preset::generous};

}  // namespace corvane
