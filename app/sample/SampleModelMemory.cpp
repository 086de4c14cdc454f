#include "app/sample/SampleModelMemory.hpp"

#include <algorithm>

#include "kimi-k3/admission/K3StatedRunBudget.hpp"
#include "kimi-k3/runner/K3EffectiveKnobs.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"

namespace corvane {

namespace {

std::uint64_t sampleMemorySum(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t sum = 0;
    for (const std::uint64_t term : terms) sum = checkedAdd(sum, term).value_or(UINT64_MAX);
    return sum;
}

// The tensor cache limit and one logit chunk of float32 rows, as the runner states them.
std::uint64_t sampleMemoryCacheAndLogitBytes(const TinyK3Config& config) {
    const auto rows = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::min(K3KnobDefaults::logitChunkRows, config.vocabSize), 0));
    const auto hidden = static_cast<std::uint64_t>(std::max<std::int64_t>(config.hiddenSize, 0));
    const std::uint64_t logits =
        checkedMultiply(checkedMultiply(rows, hidden).value_or(UINT64_MAX), std::uint64_t{4}).value_or(UINT64_MAX);
    return sampleMemorySum({static_cast<std::uint64_t>(K3KnobDefaults::mlxCacheLimitBytes), logits});
}

std::uint64_t sampleMemoryWidestCensusLayer(const ArtifactCensus& census) {
    const auto& resident = census.layerResidentBytes();
    return resident.empty() ? 0 : *std::max_element(resident.begin(), resident.end());
}

}  // namespace

SampleModelMemory SampleModelMemory::measure(const ArtifactReference& artifact,
                                             const std::filesystem::path& preparationFolder) {
    return SampleModelMemory{K3ArtifactRuntimeProfile::measure(artifact, preparationFolder, K3CensusGlobals::fromCopy)};
}

std::uint64_t SampleModelMemory::expertPoolBytes() const {
    // The runner admits its read arena (every routed and dense read slot) as its pool.
    return profile.manifestFloor ? profile.manifestFloor->readArena.arenaBytes() : 0;
}

std::uint64_t SampleModelMemory::turnNeedBytes(std::uint64_t residentBytes, std::int64_t promptTokens,
                                               std::int64_t maximumNewTokens) const {
    const TinyK3Config config = profile.config.value_or(TinyK3Config{});
    K3StatedRunBudget::Floor floor;
    floor.residentBytes = residentBytes;
    floor.widestLayerBytes = profile.manifestFloor ? profile.manifestFloor->widestResidentLayerBytes : 0;
    floor.expertPoolBytes = expertPoolBytes();
    floor.cacheAndLogitBytes = sampleMemoryCacheAndLogitBytes(config);
    const std::uint64_t reserve =
        K3StatedRunBudget::workingReserve(profile.generationState, config, promptTokens, maximumNewTokens);
    return sampleMemorySum({floor.totalBytes(), reserve});
}

std::uint64_t SampleModelMemory::steppedResidentBytes(std::uint64_t residentBytes) {
    const std::uint64_t step = residentGrowthAllowanceBytes;
    const std::uint64_t rounded = residentBytes / step * step;
    return rounded == residentBytes ? rounded : checkedAdd(rounded, step).value_or(UINT64_MAX);
}

std::uint64_t SampleModelMemory::workingSetReserveBytes(std::uint64_t residentBytes, std::int64_t promptTokens,
                                                        std::int64_t maximumNewTokens) const {
    const std::uint64_t need =
        sampleMemorySum({turnNeedBytes(steppedResidentBytes(residentBytes), promptTokens, maximumNewTokens),
                         residentGrowthAllowanceBytes});
    const std::uint64_t counted = sampleMemorySum({sampleMemoryWidestCensusLayer(profile.census), expertPoolBytes()});
    return need > counted ? need - counted : 0;
}

MemoryProfile SampleModelMemory::memoryProfile(std::uint64_t residentBytes, std::int64_t maximumNewTokens) const {
    MemoryProfile memory;
    memory.census = profile.census;
    memory.expertPoolBytes = expertPoolBytes();
    memory.workingSetReserveBytes =
        workingSetReserveBytes(sampleMemorySum({residentBytes, entryWindowGrowthBytes}), entryPromptTokens,
                               std::max<std::int64_t>(maximumNewTokens, 1));
    memory.provenance = MemoryProfile::Provenance::measured;
    return memory;
}

std::uint64_t SampleModelMemory::currentResidentBytes() {
    const auto status = readProcessStatus();
    return status ? status->residentBytes.value_or(0) : 0;
}

}  // namespace corvane
