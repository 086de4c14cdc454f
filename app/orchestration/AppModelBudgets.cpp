// The state object's budget inputs: residency limits, the device-adjusted Qwen4 ladder, measured
// memory profiles, the Qwen4 chat plan and a model's default plan.
#include <malloc.h>

#include "app/families/ProductFamilies.hpp"
#include "app/orchestration/BudgetInputs.hpp"
#include "app/sample/SampleModelMemory.hpp"
#include "app/state/AppModel.hpp"

namespace corvane {

const GPUResidencyLimits& AppModel::processGPUResidencyLimits() { return applicationResidencyLimits(); }

std::optional<std::uint64_t> AppModel::gpuResidencyCeilingBytes() const {
    // A test host takes its ceiling from its own limits, so plans made there do not depend on the
    // limits of the process.
    if (context().runsAsTestHost) return testHostResidencyLimits().workingSetCeilingBytes();
    return processGPUResidencyLimits().workingSetCeilingBytes();
}

// Empty until a ladder has been prepared for the model. The stored ladder is left as it is: the
// adjustment to device and ceiling, and then to the memory this process holds, is made anew on
// each call, so two calls can differ.
std::optional<Qwen4DialLadder> AppModel::qwen4DialLadder() const {
    const auto& ladders = preparedQwen4Ladders.get();
    const auto stored = ladders.find(ModelID::qwen4_35bA3b);
    if (stored == ladders.end()) return std::nullopt;
    // The dial prices the process the runner will price a turn in: this one, with the heap it left
    // free given back first, as the runner's admission gives it back before it reads the holdings.
    ::malloc_trim(0);
    return qwen4LadderWithProcessHoldings(
        deviceAdjustedQwen4Ladder(stored->second, device(), gpuResidencyCeilingBytes()),
        SampleModelMemory::currentResidentBytes());
}

// Only a missing catalog entry means no profile. An absent copy, census or prepared ladder is
// passed on as such for measuredMemoryProfile to deal with.
std::optional<MemoryProfile> AppModel::memoryProfile(const ModelID& model,
                                                     const std::optional<ArtifactCensus>& census) const {
    const auto entry = catalogEntry(model);
    if (!entry) return std::nullopt;
    const bool hasCopy = installed()->preferredArtifactForPlanning(model).has_value();
    std::optional<DeepSeekV4MemoryDialInputs::ArtifactProfile> ladder;
    if (auto prepared = preparedDeepSeekLadders.get().find(model); prepared != preparedDeepSeekLadders.get().end())
        ladder = prepared->second;
    return measuredMemoryProfile(&*entry, hasCopy, census, ladder);
}

std::optional<BudgetPlan> AppModel::qwen4BudgetPlan(std::uint64_t budgetBytes, std::int64_t maximumNewTokens,
                                                    std::int64_t promptTokens) const {
    const auto entry = catalogEntry(ModelID::qwen4_35bA3b);
    // Unlike memoryProfile, this does not stop at a missing entry or ladder: the entry goes on as
    // a null pointer and the ladder as an empty optional, and the planner decides.
    return qwen4ChatBudgetPlan(entry ? &*entry : nullptr, qwen4DialLadder(), budgetBytes, maximumNewTokens,
                               promptTokens, device(), gpuResidencyCeilingBytes());
}

std::optional<BudgetPlan> AppModel::makeBudgetPlan(const ModelID& model) const {
    const auto runtime = modelRuntime(model);
    // Ladder models leave here, before the catalog entry is looked up. qwen4BudgetPlan takes no
    // model and always plans for qwen4_35bA3b; of the model passed in, only its runtime's default
    // token count goes into the plan.
    if (productFamilies().plansOnLadder(model))
        return defaultQwen4BudgetPlan(qwen4BudgetPlan(0, defaultNewTokens(runtime ? &*runtime : nullptr), 0),
                                      defaults());
    const auto entry = catalogEntry(model);
    if (!entry) return std::nullopt;
    // Stays empty when no census is prepared for the model; the plan is still made.
    std::optional<ArtifactCensus> census;
    if (auto prepared = preparedArtifactCensuses.get().find(model); prepared != preparedArtifactCensuses.get().end())
        census = prepared->second;
    // The inputs hold plain pointers to the local entry and runtime and to the defaults, so they
    // must not outlive this call.
    DefaultBudgetPlanInputs inputs;
    inputs.entry = &*entry;
    inputs.profile = memoryProfile(model, census);
    inputs.runtime = runtime ? &*runtime : nullptr;
    inputs.device = device();
    inputs.residencyCeilingBytes = gpuResidencyCeilingBytes();
    inputs.defaults = &defaults();
    return defaultBudgetPlan(model, inputs);
}

}  // namespace corvane
