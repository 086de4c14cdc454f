// What a V4 run's read pipeline holds, as terms of the run's memory plan, from the admitted
// model's manifests and headers alone: the routed-expert tiles the layer being run may hold (its
// expert slots, each the widest tile), the widest layer's pass reads with the largest
// token-to-expert table, one output-head window (or the head parameters, whichever is larger), and
// the read-ahead term: the next layer's pass reads, the token-hash layers' tiles read ahead for a
// token, and the next head window. Every read in whole granules. The arena is resident from the
// run's start, in whole huge pages, so the peak meter sees all of it and the plan prices that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class DeepSeekV4ModelArtifact;

struct DeepSeekV4ReadArenaPlan {
    static constexpr std::int64_t granuleBytes = 16384;

    std::uint64_t expertBytes = 0;
    std::uint64_t denseBytes = 0;
    std::uint64_t headBytes = 0;
    // The part read-ahead may hold: the next layer's dense reads, the token-hash tiles, the next
    // head window.
    std::uint64_t readAheadDenseBytes = 0;
    std::uint64_t readAheadExpertBytes = 0;
    std::uint64_t readAheadHeadBytes = 0;

    // The terms' sum; the arena as it is mapped and held resident (whole huge pages), which the
    // pipeline is given and the plan prices; the read-ahead term, and the arena less it. All
    // overflow-checked at construction.
    std::uint64_t slotBytes() const;
    std::uint64_t arenaBytes() const;
    std::uint64_t readAheadBytes() const;
    std::uint64_t heldBytes() const;

    // The sizes the plan is made of: per layer the lengths of its pass reads, its widest
    // token-to-expert table and its widest routed-expert tile; one head window's read and the head
    // parameters' reads.
    struct LayerSizes {
        std::vector<std::uint64_t> passReadLengths;
        std::uint64_t widestTableBytes = 0;
        std::uint64_t widestExpertTileBytes = 0;
    };
    struct Sizes {
        std::vector<LayerSizes> layers;
        std::uint64_t headWindowReadBytes = 0;
        std::uint64_t headParameterBytes = 0;
    };
    static Sizes sizesOf(const DeepSeekV4ModelArtifact& artifact);

    // The plan of `sizes` (of `artifact`) for `expertTiles` expert slots and `crossLayerTiles` tiles
    // read ahead for token-hash layers. Throws DeepSeekV4Error (configuration) when a term
    // overflows, naming it.
    static DeepSeekV4ReadArenaPlan of(const Sizes& sizes, std::int64_t expertTiles, std::int64_t crossLayerTiles);
    static DeepSeekV4ReadArenaPlan of(const DeepSeekV4ModelArtifact& artifact, std::int64_t expertTiles,
                                      std::int64_t crossLayerTiles);

    // The pipeline of this arena at `queueDepth` (clamped to the pipeline's range); `noCache` keeps
    // the weights out of the page cache.
    ReadPipelineConfiguration pipelineConfiguration(std::int64_t queueDepth, bool noCache) const;

    // "experts E, dense D, head H; read-ahead A (dense a, experts b, head c)".
    std::string text() const;

    bool operator==(const DeepSeekV4ReadArenaPlan&) const = default;
};

}  // namespace corvane
