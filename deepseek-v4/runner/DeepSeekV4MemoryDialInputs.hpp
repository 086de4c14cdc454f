// What the memory dial needs of a verified DeepSeek V4 artifact, from its small documents alone
// (the configuration the evidence names, "index.json" and each unit's manifest, all read through
// the runtime authority; no weight is read): the byte census of its layers, output head and
// embedding, the working-set floor below which nothing is pinned, and the pool the runner prices
// (its read arena). Also the floor of a V4 turn, the one function the dial's profile and every
// run's pinned tier stand on, so that a budget the dial pins at is the budget the runner pins at.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "deepseek-v4/admission/DeepSeekV4ReadArenaPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "runners/admission/VerifiedDocuments.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/DeepSeekArtifactProfile.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane::DeepSeekV4MemoryDialInputs {

// The fixed last term of every V4 floor's working reserve.
inline constexpr std::uint64_t workingReserveMarginBytes = 268'435'456;
// Read limits of the documents.
inline constexpr std::uint64_t configurationByteLimit = 1'048'576;
inline constexpr std::uint64_t manifestByteLimit = 8'388'608;

// What the documents state (the configuration at `configurationFile`, "index.json" and each unit's
// manifest; no weight is read): the configuration, the census of the layers and globals, the
// widest routed-expert tile, and the sizes the read arena is made of. The readers', the index's and
// the census's errors pass through.
struct DocumentFigures {
    DeepSeekV4Config configuration;
    DeepSeekV4MemoryDial::Census census;
    std::uint64_t widestExpertTileBytes = 0;
    // The read arena's sizes but the head window, which depends on the rows read at once.
    DeepSeekV4ReadArenaPlan::Sizes readArenaSizes;
    std::int64_t headRows = 0;
    std::int64_t headColumns = 0;

    // The read arena a workload of `knobs` holds over this artifact, by the workload's own rule
    // (DeepSeekV4ArtifactWorkload::readArenaOf); its DeepSeekV4Error passes through.
    DeepSeekV4ReadArenaPlan readArenaFor(const DeepSeekV4EffectiveKnobs& knobs) const;
};
DocumentFigures documentFigures(const std::string& configurationFile, const DocumentReader& read);
// The figures of a verified artifact's documents, read through its runtime authority. Throws as
// load does.
DocumentFigures verifiedDocumentFigures(const ArtifactReference& artifact);

// The profile of the artifact: its census, the read arena a run of the default knobs holds as the
// pool, and the turn floor of the floor shape over that arena with the cache term of a request that
// sets no cache limit: the floor of every such run of a turn within the shape. Throws RunError artifactNotReady without a
// runtime authority or a bound configuration, for a floor beyond 64 bits; the authority's, the
// readers' and the census's errors, and the arena's and the floor plan's DeepSeekV4Error, pass
// through (a model whose positions do not hold the floor shape is refused so).
ArtifactProfile load(const ArtifactReference& artifact);

// The floor a plan implies: its transient execution bytes as the widest resident layer, its expert
// pool, and a working reserve of length transient + retained state + replacement + cache + margin;
// absent when the reserve does not fit in 64 bits.
std::optional<WorkingSetFloor> workingSetFloor(const DeepSeekV4ProductMemoryPlan& plan);

// The turn a floor is priced for: `promptTokens` and `newTokens` raised to the floor shape (512
// prompt ids, 64 new tokens) when the model's positions hold the raised turn, else the turn as it
// is. Every turn within the shape is priced as the shape, as the dial's profile is.
struct FloorTurn {
    std::int64_t promptTokens = 0;
    std::int64_t newTokens = 0;
};
FloorTurn floorTurn(const DeepSeekV4Config& configuration, std::int64_t promptTokens, std::int64_t newTokens);

// The working-set floor of a V4 turn of `promptTokens` ids and up to `newTokens` new tokens: the
// floor (workingSetFloor) of the product memory plan of its floor turn with nothing pinned, over a
// read arena of `readArenaBytes` and a cache term of `cacheBytes`
// (DeepSeekV4EffectiveKnobs::floorCacheLimitBytes, one figure at every budget). The dial's profile
// and every run's pinned tier are this function; absent when the reserve leaves 64 bits. The
// plan's DeepSeekV4Error passes through.
std::optional<WorkingSetFloor> turnFloor(const DeepSeekV4Config& configuration, std::uint64_t readArenaBytes,
                                         std::uint64_t cacheBytes, std::int64_t promptTokens, std::int64_t newTokens);

}  // namespace corvane::DeepSeekV4MemoryDialInputs
