// What chat budget plans are built from: the process's GPU residency limits (fixed figures under a
// test host), the Qwen4 dial ladder adjusted to this device, a model's memory profile as measured
// here, the plan of a Qwen4 chat, a model's default plan and preset, and the loaders of the
// DeepSeek dial inputs of an installed copy.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "catalog/fitness/DeviceProfile.hpp"
#include "conversations/documents/NewChatDefaults.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "platform/paths/ApplicationData.hpp"
#include "qwen4/runner/Qwen4DialLadder.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"

namespace corvane {

// The figures used instead of the device's when the process runs as a test host.
GPUResidencyLimits testHostResidencyLimits();
// The environment names "XCTestConfigurationFilePath" or "XCTestBundlePath".
bool isTestHostEnvironment(const EnvironmentLookup& environment);
// The limits of this process, read once at first use and kept.
const GPUResidencyLimits& applicationResidencyLimits();

// The stored ladder's census and configuration, this device's Qwen4 memory policy (the desktop one
// over the device ceiling when no process limit is stated, else the one scaled to the limit) and the
// given residency ceiling.
Qwen4DialLadder deviceAdjustedQwen4Ladder(const Qwen4DialLadder& stored, const DeviceProfile& device,
                                          std::optional<std::uint64_t> residencyCeilingBytes);

// The ladder priced with what the process holds, as the Qwen4 runner prices a turn: `residentBytes`
// counted in whole steps with a step to grow by before the run is admitted, and the run's process
// allowance. Unchanged when the resident size is unknown (0), as the runner leaves it then.
Qwen4DialLadder qwen4LadderWithProcessHoldings(Qwen4DialLadder ladder, std::uint64_t residentBytes);

// A model's memory profile as measured here: none without a catalog entry; the entry's own profile
// when there is no installed copy to plan with, or when its provenance is unknown and no census of
// the copy was measured; otherwise the entry's with the given census and prepared DeepSeek ladder
// (when given), marked measured, without Qwen4.
std::optional<MemoryProfile> measuredMemoryProfile(
    const CatalogEntry* entry, bool hasCopyForPlanning, const std::optional<ArtifactCensus>& census,
    const std::optional<DeepSeekV4MemoryDialInputs::ArtifactProfile>& preparedLadder);

// The plan of a Qwen4 chat: none without the model's catalog entry or a ladder.
std::optional<BudgetPlan> qwen4ChatBudgetPlan(const CatalogEntry* entry, const std::optional<Qwen4DialLadder>& ladder,
                                              std::uint64_t budgetBytes, std::int64_t maximumNewTokens,
                                              std::int64_t promptTokens, const DeviceProfile& device,
                                              std::optional<std::uint64_t> residencyCeilingBytes);

// Balanced for a model planned on its own dial (its family's entry says so) when the balanced budget
// is at most three fifths of the device ceiling; floor otherwise and for every other model.
BudgetPlan::Preset defaultBudgetPreset(const ModelID& model, const BudgetPlan& plan);

// The budget a model's default plan states: the stored default for the model when there is one,
// else the default preset's budget, or the plan minimum when that lies above the device ceiling.
std::uint64_t defaultPlanBudgetBytes(const ModelID& model, const BudgetPlan& firstPlan,
                                     const NewChatDefaults& defaults);

// What the default plan of a model other than Qwen4 is built from.
struct DefaultBudgetPlanInputs {
    const CatalogEntry* entry = nullptr;
    std::optional<MemoryProfile> profile;
    const RunnerCapabilities* runtime = nullptr;
    DeviceProfile device;
    std::optional<std::uint64_t> residencyCeilingBytes;
    const NewChatDefaults* defaults = nullptr;
};

// The runtime's default new tokens, at least 1; 1 without a runtime.
std::int64_t defaultNewTokens(const RunnerCapabilities* runtime);

// The plan a new chat of the model starts with; none without an entry or a profile.
std::optional<BudgetPlan> defaultBudgetPlan(const ModelID& model, const DefaultBudgetPlanInputs& inputs);

// The default plan of the Qwen4 model from its plan at an unstated budget.
std::optional<BudgetPlan> defaultQwen4BudgetPlan(const std::optional<BudgetPlan>& unstated,
                                                 const NewChatDefaults& defaults);

// Model identity to the loader of the dial inputs of an installed copy (throws on failure), for each
// family whose entry states one.
using DeepSeekDialInputLoader =
    std::function<DeepSeekV4MemoryDialInputs::ArtifactProfile(const ArtifactReference& reference)>;
const std::map<ModelID, DeepSeekDialInputLoader>& deepSeekDialInputLoaders();

}  // namespace corvane
