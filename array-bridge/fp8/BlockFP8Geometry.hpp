// The sizes that follow from a block-FP8 weight's shape and scale blocks: packed bytes,
// the compact grid of one scale byte per block, and the expanded grid of one scale per row
// and per 32 columns that the array library's mxfp8 product takes.
#pragma once

#include <cstdint>

namespace corvane {

struct BlockFP8Geometry {
    static constexpr std::int64_t groupSize = 32;

    std::int64_t outFeatures = 0;
    std::int64_t inFeatures = 0;
    std::int64_t scaleBlockRows = 0;
    std::int64_t scaleBlockColumns = 0;
    std::int64_t packedBytes = 0;           // outFeatures x inFeatures
    std::int64_t blockRows = 0;             // outFeatures / scaleBlockRows
    std::int64_t blockColumns = 0;          // inFeatures / scaleBlockColumns
    std::int64_t compactScaleBytes = 0;     // blockRows x blockColumns
    std::int64_t groupsPerRow = 0;          // inFeatures / 32
    std::int64_t groupsPerBlockColumn = 0;  // scaleBlockColumns / 32
    std::int64_t expandedScaleBytes = 0;    // outFeatures x groupsPerRow

    // Checks that the blocks tile the weight and every size fits; throws BlockFP8BridgeError
    // (invalidGeometry) naming the first rule that fails.
    static BlockFP8Geometry validate(std::int64_t outFeatures, std::int64_t inFeatures, std::int64_t scaleBlockRows,
                                     std::int64_t scaleBlockColumns);

    bool operator==(const BlockFP8Geometry&) const = default;
};

}  // namespace corvane
