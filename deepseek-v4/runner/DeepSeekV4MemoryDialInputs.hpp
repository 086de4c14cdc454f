// What the memory dial needs of a verified DeepSeek V4 artifact, from its small documents alone
// (the configuration the evidence names, "index.json" and each unit's manifest, all read through
// the runtime authority; no weight is read): the byte census of its layers, output head and
// embedding, the working-set floor below which no run is possible, and the routed-expert pool.
// Also the floor of a priced V4 plan, which the run engine uses for its pinned tier.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "deepseek-v4/admission/DeepSeekV4ReadArenaPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/DeepSeekArtifactProfile.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane::DeepSeekV4MemoryDialInputs {

// The fixed last term of every V4 floor's working reserve.
inline constexpr std::uint64_t workingReserveMarginBytes = 268'435'456;
// Slots of the widest expert tile in the dial's expert pool.
inline constexpr std::uint64_t expertPoolSlots = 20;
// The cache allowance the floor shape is priced with.
inline constexpr std::uint64_t floorMLXCacheBytes = 536'870'912;
// Read limits of the documents.
inline constexpr std::uint64_t configurationByteLimit = 1'048'576;
inline constexpr std::uint64_t manifestByteLimit = 8'388'608;

// A document of the artifact by its repository path, read whole up to a limit.
using DocumentReader = std::function<std::string(const std::string& path, std::uint64_t limit)>;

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

    // The read arena's sizes with a head window of at most `maximumHeadRowsPerRead` rows.
    DeepSeekV4ReadArenaPlan::Sizes readArenaSizesAt(std::int64_t maximumHeadRowsPerRead) const;
};
DocumentFigures documentFigures(const std::string& configurationFile, const DocumentReader& read);

// The profile of the artifact. Throws RunError artifactNotReady without a runtime authority or a
// bound configuration, for a pool or floor beyond 64 bits; the authority's, the readers' and the
// census's errors, and the floor plan's DeepSeekV4Error, pass through.
ArtifactProfile load(const ArtifactReference& artifact);

// The floor a plan implies: its transient execution bytes as the widest resident layer, its expert
// pool, and a working reserve of length transient + retained state + replacement + cache + margin;
// absent when the reserve does not fit in 64 bits.
std::optional<WorkingSetFloor> workingSetFloor(const DeepSeekV4ProductMemoryPlan& plan);

// A table of two-byte elements, vocabularySize rows of hiddenSize: 2 x H x V bytes (negative sizes
// as 0; 0 when the count does not fit in 64 bits), and one row's bytes.
std::uint64_t vocabularyTableBytes(const DeepSeekV4Config& configuration);
std::uint64_t vocabularyRowBytes(const DeepSeekV4Config& configuration);

}  // namespace corvane::DeepSeekV4MemoryDialInputs
