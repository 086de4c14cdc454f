/*
 * Wires the raw and coded Kimi K3 variants into the product runtime through one flag, which must
 * reach the gate, tokenizer, inspection and runner alike. Inspection measures the artifact once
 * and keeps the profile alive inside two callbacks, one for a turn's working reserve and one for
 * the longest affordable reply. Both ask K3ProductMemoryBudget under its current policy, so
 * admission and reply length are computed from the same profile and rules.
 */
#include "run-control/runtimes/K3ProductRuntime.hpp"

#include "catalog/snapshot/CatalogCache.hpp"
#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane {

namespace {

K3DecodeRunner::Container k3Container(bool coded) {
    return coded ? K3DecodeRunner::Container::coded : K3DecodeRunner::Container::raw;
}

}  // namespace

std::filesystem::path k3RuntimePreparationFolder() {
    // The catalog cache file lies directly in "<user caches>/corvane".
    const std::filesystem::path corvaneCaches = std::filesystem::path(FileCatalogCache::defaultURL()).parent_path();
    return corvaneCaches.parent_path() / K3ArtifactRuntimeProfile::preparationFolderName;
}

// The policy is fetched on every call rather than stored with the profile, as it is in
// k3ResponseTokenCeiling.
std::uint64_t k3WorkingSetReserve(const K3ArtifactRuntimeProfile& profile, bool coded, std::int64_t promptTokens,
                                  std::int64_t maximumNewTokens) {
    return K3ProductMemoryBudget::workingReserve(profile.generationState, promptTokens, maximumNewTokens,
                                                 K3ProductMemoryBudget::currentPolicy(), coded);
}

std::int64_t k3ResponseTokenCeiling(const K3ArtifactRuntimeProfile& profile, bool coded, std::uint64_t budgetBytes,
                                    std::int64_t promptTokens) {
    const WorkingSetFloor floor = WorkingSetFloor::k3Flagship(profile.census.layerResidentBytes());
    // Both sizes must be resident before any reply token is paid for, so their sum is the floor.
    // An unchecked sum that wrapped would look small and make the budget seem to afford a long
    // reply.
    const auto floorBytes = checkedAdd(floor.widestResidentLayerBytes, floor.expertPoolBytes);
    if (!floorBytes) return 0;
    return K3ProductMemoryBudget::affordableNewTokens(budgetBytes, promptTokens, profile.generationState, *floorBytes,
                                                      K3ProductMemoryBudget::currentPolicy(), coded);
}

// A profile with 4,096 positions gives a prompt ceiling of 4,095; one without a position count
// leaves that ceiling as the inspection was constructed.
PreparedArtifactRuntimeInspection inspectK3Artifact(const ArtifactReference& artifact, bool coded,
                                                    const std::filesystem::path& preparationFolder) {
    // Shared because the two callbacks below outlive this function and read the same measurement,
    // which spares measuring the artifact again for each prompt or budget they are asked about.
    const auto profile = std::make_shared<const K3ArtifactRuntimeProfile>(
        K3ArtifactRuntimeProfile::measure(artifact, preparationFolder));
    PreparedArtifactRuntimeInspection inspection;
    inspection.census = profile->census;
    // The configuration's positions bound the prompt with at least one reply token after it.
    if (const auto positions = profile->generationState.maximumPositionCount)
        inspection.promptTokenCeiling = *positions - 1;
    inspection.workingSetReserveBytes = [profile, coded](std::int64_t promptTokens, std::int64_t maximumNewTokens) {
        return k3WorkingSetReserve(*profile, coded, promptTokens, maximumNewTokens);
    };
    inspection.responseTokenCeiling = [profile, coded](std::uint64_t budgetBytes, std::int64_t promptTokens) {
        return k3ResponseTokenCeiling(*profile, coded, budgetBytes, promptTokens);
    };
    return inspection;
}

// Nothing is measured or loaded here: the callbacks do that when they are called. They capture the
// flag and folder by value because they outlive this call.
ModelRuntime makeK3Runtime(bool coded, std::filesystem::path preparationFolder) {
    const RunnerCapabilities capabilities =
        K3DecodeRunner(K3DecodeRunner::Scale::flagship(), k3Container(coded)).capabilities();
    ProductRuntimeOperations operations;
    operations.loadTokenizer = [coded](const ArtifactReference& artifact, const Conversation&) {
        return std::shared_ptr<const VerifiedPromptTokenizing>(K3ProductTokenizer::load(artifact, coded));
    };
    operations.inspectArtifact = [coded, preparationFolder](const ArtifactReference& artifact) {
        return inspectK3Artifact(artifact, coded, preparationFolder);
    };
    // Ignores the conversation, so a chat's memory budget does not change the scale: the runner is
    // always flagship, matching the one that supplied the capabilities.
    operations.makeRunner = [coded](const Conversation&, const RunnerContext&) -> std::shared_ptr<RunnerFacade> {
        return std::make_shared<K3DecodeRunner>(K3DecodeRunner::Scale::flagship(), k3Container(coded));
    };
    return makeProductModelRuntime(
        capabilities, [coded](const ArtifactIndexIdentity& index) { return isCompatibleK3Index(index, coded); },
        std::move(operations));
}

}  // namespace corvane
