/*
 * Turns an artifact's documents into the figures the memory dial plans with: what each layer reads
 * and keeps resident, the sizes a read arena is planned from, and the working-set floor. The
 * documents are read in a fixed order, because the configuration is needed to decode the index and
 * the index names the layer and global manifests. The same reading code serves any reader, and the
 * verified path supplies one bound to the artifact's authority. Loading a profile then prices the
 * arena and the floor for the default knobs.
 */
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runners/admission/VerifiedDocuments.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane::DeepSeekV4MemoryDialInputs {

namespace {

[[noreturn]] void notReadyMemoryDialInputs(const std::string& reason) {
    throw RunError(RunError::ArtifactNotReady{reason});
}

}  // namespace

DocumentFigures documentFigures(const std::string& configurationFile, const DocumentReader& read) {
    DeepSeekV4Config config = DeepSeekV4Config::fromData(read(configurationFile, configurationByteLimit));
    const DeepSeekV4ArtifactIndex index =
        DeepSeekV4ArtifactIndex::decode(read("index.json", manifestByteLimit), config);

    std::vector<std::uint64_t> layerReadBytes;
    std::vector<std::uint64_t> layerResidentBytes;
    std::uint64_t widestExpertTile = 0;
    // Routed experts have no residency rung: a token reads its experts' tiles in every layer.
    std::uint64_t expertBytesPerToken = 0;
    // A negative count becomes 0 here; cast directly, it would turn into a huge unsigned number.
    const auto expertsPerToken = static_cast<std::uint64_t>(std::max<std::int64_t>(0, config.expertsPerToken));
    DeepSeekV4ReadArenaPlan::Sizes arena;
    for (const DeepSeekV4ArtifactIndex::Unit& unit : index.mainLayerUnits) {
        DeepSeekV4LayerArtifact::ManifestCensus layer =
            DeepSeekV4LayerArtifact::manifestCensus(read(unit.id + "/manifest.json", manifestByteLimit), unit.id);
        // Every vector filled in this loop gets one entry per unit, in index order, so the same
        // position means the same layer in all of them.
        layerReadBytes.push_back(layer.deterministicReadBytesPerPass);
        layerResidentBytes.push_back(layer.pinnedResidentBytes);
        widestExpertTile = std::max(widestExpertTile, layer.widestExpertTileStrideBytes);
        // Either step can overflow, and both failures end in the one refusal below. Two layers of
        // 100 and 120 bytes an expert, at 6 experts a token, add up to 600 + 720 = 1320.
        const auto layerExperts = checkedMultiply(layer.expertReadBytesPerExpert, expertsPerToken);
        const auto experts = layerExperts ? checkedAdd(expertBytesPerToken, *layerExperts) : std::nullopt;
        if (!experts)
            notReadyMemoryDialInputs(unit.id + "'s routed experts make the bytes read a token exceed UInt64.max");
        expertBytesPerToken = *experts;
        // Only the read lengths are moved out of `layer`, so the widths beside them can still be
        // read.
        arena.layers.push_back({.passReadLengths = std::move(layer.passReadLengths),
                                .widestTableBytes = layer.widestTableBytes,
                                .widestExpertTileBytes = layer.widestExpertTileStrideBytes});
    }
    const DeepSeekV4GlobalArtifact::ManifestCensus global = DeepSeekV4GlobalArtifact::manifestCensus(
        read(index.globalUnit.id + "/manifest.json", manifestByteLimit), index.globalUnit.id);
    arena.headParameterBytes = DeepSeekV4GlobalArtifact::headParameterBytes(global.headParameterTensorBytes);
    // A row size of 0 gives 0 rows instead of a division by zero.
    const std::uint64_t headRows = global.headRowBytes > 0 ? global.headTableBytes / global.headRowBytes : 0;

    DeepSeekV4MemoryDial::Globals globals;
    // The head costs its whole table for every token when it is not resident, the embedding just
    // one row, though keeping either resident takes the full table.
    globals.headResidentBytes = global.headTableBytes;
    globals.headReadBytesPerToken = global.headTableBytes;
    globals.embeddingResidentBytes = global.embeddingTableBytes;
    globals.embeddingReadBytesPerToken = global.embeddingRowBytes;
    DeepSeekV4MemoryDial::Census census(std::move(layerReadBytes), std::move(layerResidentBytes), globals,
                                        expertBytesPerToken, {});
    // The vectors and the census are moved along, so nothing after this point may use them.
    // Columns are counted at two bytes each: a head row of 8192 bytes gives 4096.
    return {std::move(config),
            std::move(census),
            widestExpertTile,
            std::move(arena),
            static_cast<std::int64_t>(headRows),
            static_cast<std::int64_t>(global.headRowBytes / 2)};
}

DeepSeekV4ReadArenaPlan DocumentFigures::readArenaFor(const DeepSeekV4EffectiveKnobs& knobs) const {
    // Works on a copy because the head window depends on logitChunkRows. documentFigures leaves
    // that size unset, and one set of figures can then serve many knob settings.
    DeepSeekV4ReadArenaPlan::Sizes sizes = readArenaSizes;
    sizes.headWindowReadBytes = DeepSeekV4GlobalArtifact::headWindowReadBytes(
        headRows, headColumns,
        DeepSeekV4ArtifactWorkload::headRowsPerRead(knobs.logitChunkRows, configuration.vocabularySize));
    return DeepSeekV4ArtifactWorkload::readArenaOf(sizes, knobs);
}

DocumentFigures verifiedDocumentFigures(const ArtifactReference& artifact) {
    return figuresOfVerifiedDocuments(
        artifact, "the V4 memory dial requires complete rooted verification authority",
        [](const ArtifactRuntimeAuthority& authority, const DocumentReader& read) {
            // The configuration's file name comes from the verified index, not from a fixed name,
            // so without this identity there is nothing to read.
            const auto& configurationIdentity = authority.evidence().index.configuration;
            if (!configurationIdentity)
                notReadyMemoryDialInputs("index.json does not bind a verified DeepSeek V4 config");
            return documentFigures(configurationIdentity->file, read);
        });
}

ArtifactProfile load(const ArtifactReference& artifact) {
    DocumentFigures figures = verifiedDocumentFigures(artifact);

    // What a run of the default knobs holds, and the floor every such run's pinned tier stands on.
    const std::uint64_t pool = figures.readArenaFor(DeepSeekV4EffectiveKnobs{}).arenaBytes();
    const std::optional<WorkingSetFloor> floor =
        turnFloor(figures.configuration, pool, DeepSeekV4EffectiveKnobs::floorCacheLimitBytes(RunKnobs{}),
                  DeepSeekV4ProductMemoryBudget::floorPromptTokens, DeepSeekV4ProductMemoryBudget::floorNewTokens);
    if (!floor) notReadyMemoryDialInputs("the V4 working-set floor exceeds UInt64.max");
    // The census is moved out last, after the arena and the floor have been worked out from the
    // same figures.
    return {std::move(figures.census), *floor, pool};
}

std::optional<WorkingSetFloor> workingSetFloor(const DeepSeekV4ProductMemoryPlan& plan) {
    const SaturatingSum reserve = saturatingSum(std::initializer_list<std::uint64_t>{
        plan.lengthTransientBytes, plan.retainedStateBytes, plan.replacementLayerStateBytes, plan.mlxCacheBytes,
        workingReserveMarginBytes});
    // A saturated total would look like a real size, so overflow is reported as an absent floor,
    // which load turns into a refusal.
    if (reserve.didOverflow) return std::nullopt;
    return WorkingSetFloor(plan.transientExecutionBytes, plan.expertPoolBytes, reserve.value);
}

FloorTurn floorTurn(const DeepSeekV4Config& configuration, std::int64_t promptTokens, std::int64_t newTokens) {
    // Each count is raised on its own, so requests at or under both floor counts share one floor.
    const FloorTurn raised{std::max(promptTokens, DeepSeekV4ProductMemoryBudget::floorPromptTokens),
                           std::max(newTokens, DeepSeekV4ProductMemoryBudget::floorNewTokens)};
    const auto positions = checkedAdd(raised.promptTokens, raised.newTokens - 1);
    // If the raised turn overflows or ends past the model's last position, both counts fall back
    // to the request's own, never just one of them.
    if (positions && *positions <= configuration.maximumPositionCount) return raised;
    return {promptTokens, newTokens};
}

std::optional<WorkingSetFloor> turnFloor(const DeepSeekV4Config& configuration, std::uint64_t readArenaBytes,
                                         std::uint64_t cacheBytes, std::int64_t promptTokens, std::int64_t newTokens) {
    // load passes the floor counts themselves, which come back unchanged on either path.
    const FloorTurn turn = floorTurn(configuration, promptTokens, newTokens);
    // The largest possible budget is given because only the plan's parts are read afterwards, not
    // how much of a budget they leave.
    const DeepSeekV4ProductMemoryPlan plan =
        DeepSeekV4ProductMemoryPlan::price(std::numeric_limits<std::uint64_t>::max(), configuration, turn.promptTokens,
                                           turn.newTokens, readArenaBytes, cacheBytes, 0);
    return workingSetFloor(plan);
}

}  // namespace corvane::DeepSeekV4MemoryDialInputs
