// The reads that bring a set of routed experts in: per container tile, the packed and scale runs of
// every asked expert in it joined into as few reads as its layout allows (runs whose gap is at
// most one scale run are one read, so the last member of a tile is a single read and both members
// together are one), or the whole tile when its digest is checked; and where each expert's runs lie
// in those reads. The reads come in the order the experts were asked (a tile's reads where its first
// expert is), every gate and up read before any down read. Pure arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/artifact/DeepSeekV41UnitReads.hpp"

namespace corvane {

struct DeepSeekV41ExpertReadPlan {
    struct Read {
        DeepSeekV41UnitReads::Range range;
        // A whole tile whose digest is checked when it lands: its index in the container.
        std::optional<std::int64_t> verifiedTile;
        DeepSeekV41ExpertProjection projection = DeepSeekV41ExpertProjection::gate;
        bool operator==(const Read&) const = default;
    };
    struct Run {
        std::size_t read = 0;
        std::uint64_t offset = 0;  // in the read
        bool operator==(const Run&) const = default;
    };
    // One asked expert's matrix of one projection.
    struct Matrix {
        std::size_t expertIndex = 0;  // into the experts asked
        DeepSeekV41ExpertProjection projection = DeepSeekV41ExpertProjection::gate;
        Run packed;
        Run scales;
        bool operator==(const Matrix&) const = default;
    };

    std::vector<Read> reads;
    std::vector<Matrix> matrices;
    bool operator==(const DeepSeekV41ExpertReadPlan&) const = default;

    // The bytes the reads take.
    std::uint64_t readBytes() const;

    // `placements[i]`: the placements of expert i's streamed projections; `fileBytes`: each
    // projection's container length. Throws DeepSeekV41Error (experts) for a placement whose runs
    // do not lie inside its tile or whose container has no length.
    static DeepSeekV41ExpertReadPlan of(const std::vector<std::vector<DeepSeekV41ExpertPlacement>>& placements,
                                        const std::map<DeepSeekV41ExpertProjection, std::uint64_t>& fileBytes,
                                        bool wholeTiles);
};

}  // namespace corvane
