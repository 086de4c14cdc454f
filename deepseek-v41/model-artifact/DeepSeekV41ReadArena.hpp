// What a V4.1 run's read pipeline holds, as terms of the run's memory plan: the routed reads of two
// runs of k experts (the run being computed and the next one landing; each expert's three
// projections in whole granules), the widest unpinned block's dense reads twice (the block in use
// and the one before it while its products finish), a window of head rows, a round of engram pages
// or embedding rows, and the read-ahead term: the next block's dense reads or the next head window,
// whichever is larger. Each read is counted in whole granules and one granule more for its widening
// to the direct-I/O alignment. The arena is resident from the run's start, so the footprint the
// budget sentry and the peak meter read includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/DeepSeekV41GlobalArtifact.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

struct DeepSeekV41ReadArena {
    std::uint64_t expertRunBytes = 0;   // one run of k experts' reads
    std::uint64_t denseBytes = 0;       // the widest unpinned block's dense reads
    std::uint64_t headWindowBytes = 0;  // one window of head rows
    std::uint64_t rowBytes = 0;         // one round of engram pages or embedding rows
    std::int64_t granuleBytes = ReadPipelineConfiguration{}.granuleBytes;
    // The arena is mapped in whole huge pages (the kernel's transparent huge page size).
    std::int64_t mappingBytes = 2 << 20;
    // The size of one expert read, for the queue-depth measurement.
    std::uint64_t expertReadBytes = 0;

    // max(dense, head window).
    std::uint64_t readAheadBytes() const;
    // 2 x expert run + 2 x dense + head window + rows + read-ahead, as the arena maps them (whole
    // granules, raised to whole mapping units where the arena asks for huge pages). Saturates at
    // 2^64 - 1.
    std::uint64_t arenaBytes() const;
    // The arena less the read-ahead term: what the plan prices besides the read-ahead.
    std::uint64_t heldBytes() const;

    // Throws DeepSeekV41Error (configuration) when the arena cannot be addressed.
    ReadPipelineConfiguration pipelineConfiguration(std::int64_t queueDepth, bool noCache) const;

    // A read of `length` bytes in the arena: whole granules and one more for its widening.
    static std::uint64_t readCost(std::uint64_t length, std::int64_t granuleBytes);
    // The arena bytes one expert's matrix takes when no other expert of its tile is read with it,
    // at its worst place in a tile of `members` laid out as every member's packed run, then every
    // member's scale run (whole tiles: the tile), as DeepSeekV41ExpertReadPlan reads it.
    static std::uint64_t expertMatrixCost(std::int64_t packedBytes, std::int64_t scaleBytes, std::int64_t members,
                                          bool wholeTiles, std::int64_t granuleBytes);

    // The terms of opened units; `pinnedBlocks` do not count for the dense term. Throws the units'
    // placement refusals.
    static DeepSeekV41ReadArena of(const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks,
                                   const DeepSeekV41GlobalArtifact& global, const DeepSeekV41Config& config,
                                   bool verifiesTileDigests, std::int64_t headWindowRows,
                                   const std::vector<std::int64_t>& pinnedBlocks = {});

    bool operator==(const DeepSeekV41ReadArena&) const = default;
};

void to_json(nlohmann::ordered_json& json, const DeepSeekV41ReadArena& arena);

}  // namespace corvane
