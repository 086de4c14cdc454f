/*
 * Works out the figures behind a chat's budget plan, from device limits and an installed copy's
 * measurements to the budget a new chat starts with. A default plan is made in two passes: a first
 * plan prices the presets, and the budget chosen from it, or stored by the user, is then put on
 * the same plan. Qwen4 takes its own path through a dial ladder, while other models go through a
 * measured memory profile. Apart from the residency limits and the loader table, which are made
 * once and kept, the functions work on their arguments and the product family table.
 */
#include "app/orchestration/BudgetInputs.hpp"

#include <algorithm>
#include <limits>

#include "app/families/ProductFamilies.hpp"
#include "app/sample/SampleModelMemory.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

GPUResidencyLimits testHostResidencyLimits() {
    return GPUResidencyLimits{26'800'603'136, 40'200'904'704, 20'100'448'256};
}

bool isTestHostEnvironment(const EnvironmentLookup& environment) {
    return environment("XCTestConfigurationFilePath").has_value() || environment("XCTestBundlePath").has_value();
}

const GPUResidencyLimits& applicationResidencyLimits() {
    // The choice is made on the first call, so a later change to the environment has no effect.
    // The device is not asked for its limits under a test host.
    static const GPUResidencyLimits limits =
        isTestHostEnvironment(processEnvironment) ? testHostResidencyLimits() : GPUResidencyLimits::current();
    return limits;
}

Qwen4DialLadder deviceAdjustedQwen4Ladder(const Qwen4DialLadder& stored, const DeviceProfile& device,
                                          std::optional<std::uint64_t> residencyCeilingBytes) {
    Qwen4DialLadder ladder = stored;
    ladder.policy = Qwen4MemoryPolicy::forDeviceProfile(device);
    // Replaced even when no ceiling is given, so a ceiling in the stored ladder does not carry
    // over. The stored ladder itself is not changed.
    ladder.residencyCeilingBytes = residencyCeilingBytes;
    return ladder;
}

Qwen4DialLadder qwen4LadderWithProcessHoldings(Qwen4DialLadder ladder, std::uint64_t residentBytes) {
    if (residentBytes == 0) return ladder;
    ladder.residentAtEntryBytes = SampleModelMemory::pricedResidentBytes(residentBytes);
    ladder.processAllowanceBytes = Qwen4MemoryPlan::runProcessAllowanceBytes;
    return ladder;
}

std::optional<MemoryProfile> measuredMemoryProfile(
    const CatalogEntry* entry, bool hasCopyForPlanning, const std::optional<ArtifactCensus>& census,
    const std::optional<DeepSeekV4MemoryDialInputs::ArtifactProfile>& preparedLadder) {
    if (!entry) return std::nullopt;
    const MemoryProfile& declared = entry->memory;
    if (!hasCopyForPlanning) return declared;
    // An entry without figures of its own is priced from the installed copy once it was measured:
    // its census, or for a DeepSeek copy the dial inputs its preparation loaded.
    if (declared.provenance == MemoryProfile::Provenance::unknown && !census && !preparedLadder) return declared;
    // Reached with a copy and either declared figures or a measurement. Figures not measured keep
    // their declared values: with only a census given, a declared DeepSeek ladder stays. The
    // result is marked measured even when neither was given.
    MemoryProfile measured = declared;
    if (census) measured.census = *census;
    if (preparedLadder) measured.deepSeekLadder = preparedLadder;
    measured.provenance = MemoryProfile::Provenance::measured;
    measured.qwen4.reset();
    return measured;
}

std::optional<BudgetPlan> qwen4ChatBudgetPlan(const CatalogEntry* entry, const std::optional<Qwen4DialLadder>& ladder,
                                              std::uint64_t budgetBytes, std::int64_t maximumNewTokens,
                                              std::int64_t promptTokens, const DeviceProfile& device,
                                              std::optional<std::uint64_t> residencyCeilingBytes) {
    if (!entry || !ladder) return std::nullopt;
    std::int64_t positions = 0;
    // The sum is held at the largest value instead of overflowing. A reply of 512 tokens after a
    // prompt of 1000 needs 1512 positions.
    if (__builtin_add_overflow(maximumNewTokens, promptTokens, &positions))
        positions = std::numeric_limits<std::int64_t>::max();
    MemoryProfile profile =
        MemoryProfile::ofQwen4(Qwen4DialProfile(*ladder, positions), MemoryProfile::Provenance::measured);
    // The last argument is the read-ahead depth, which is 0 for Qwen4 and 1 by default for other
    // models.
    return BudgetPlan(ModelID::qwen4_35bA3b, entry->descriptor.displayName, std::move(profile), budgetBytes,
                      maximumNewTokens, device.processMemoryBudgetBytes, residencyCeilingBytes, 0);
}

BudgetPlan::Preset defaultBudgetPreset(const ModelID& model, const BudgetPlan& plan) {
    if (!productFamilies().plannedOnDial(model)) return BudgetPlan::Preset::floor;
    // The limit itself is allowed: with a share of 60 GB, a balanced budget of 60 GB is taken and
    // one of 61 GB gives floor.
    return plan.budgetBytesFor(BudgetPlan::Preset::balanced) <= plan.balancedShareBytes() ? BudgetPlan::Preset::balanced
                                                                                          : BudgetPlan::Preset::floor;
}

std::uint64_t defaultPlanBudgetBytes(const ModelID& model, const BudgetPlan& firstPlan,
                                     const NewChatDefaults& defaults) {
    // A stored budget is returned as it stands, without comparison with the device ceiling; only
    // the preset is checked against it.
    if (auto stored = defaults.budgetBytes.find(model.rawValue); stored != defaults.budgetBytes.end())
        return stored->second;
    const std::uint64_t preset = firstPlan.budgetBytesFor(defaultBudgetPreset(model, firstPlan));
    if (preset > firstPlan.deviceCeilingBytes) return firstPlan.profile.planMinimumBytes();
    return preset;
}

std::int64_t defaultNewTokens(const RunnerCapabilities* runtime) {
    if (!runtime) return 1;
    // A runtime that states 0 or less is raised to 1, so the plan has at least one new token.
    return std::max<std::int64_t>(runtime->defaultNewTokens, 1);
}

std::optional<BudgetPlan> defaultBudgetPlan(const ModelID& model, const DefaultBudgetPlanInputs& inputs) {
    if (!inputs.entry || !inputs.profile) return std::nullopt;
    const MemoryProfile& profile = *inputs.profile;
    const std::int64_t readAheadDepth = inputs.defaults && inputs.defaults->deterministicReadAheadLayers
                                            ? *inputs.defaults->deterministicReadAheadLayers
                                            : 1;
    // Built at the plan minimum only so that the presets can be priced; withBudget below then sets
    // the real budget and keeps the other inputs.
    BudgetPlan first(model, inputs.entry->descriptor.displayName, profile, profile.planMinimumBytes(),
                     defaultNewTokens(inputs.runtime), inputs.device.processMemoryBudgetBytes,
                     inputs.residencyCeilingBytes, readAheadDepth);
    static const NewChatDefaults noDefaults;
    const std::uint64_t budget = defaultPlanBudgetBytes(model, first, inputs.defaults ? *inputs.defaults : noDefaults);
    return first.withBudget(budget);
}

std::optional<BudgetPlan> defaultQwen4BudgetPlan(const std::optional<BudgetPlan>& unstated,
                                                 const NewChatDefaults& defaults) {
    if (!unstated) return std::nullopt;
    // The given plan serves as the first pass here, so the same choice of stored budget, preset or
    // minimum applies.
    return unstated->withBudget(defaultPlanBudgetBytes(ModelID::qwen4_35bA3b, *unstated, defaults));
}

const std::map<ModelID, DeepSeekDialInputLoader>& deepSeekDialInputLoaders() {
    // Built on the first call and kept. Families without a loader are left out, so
    // prepareDeepSeekLadders can call each entry without checking it. If two families named the
    // same model, the first would stay.
    static const std::map<ModelID, DeepSeekDialInputLoader> loaders = [] {
        std::map<ModelID, DeepSeekDialInputLoader> byModel;
        for (const FamilyEntry& family : productFamilies().entries())
            if (family.loadDialInputs) byModel.emplace(family.model, family.loadDialInputs);
        return byModel;
    }();
    return loaders;
}

}  // namespace corvane
