// Expert tiles used where the read pipeline landed them: a landed read's tiles as the step's landed
// tiles (codes, then scaleOffsetInTile bytes in, the scales), and one tile as a one-expert MXFP4
// weight over those bytes, without a copy.
#pragma once

#include <cstdint>
#include <span>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"

namespace corvane {

// The tile format of a container: MXFP4 in groups of 32, rows per tile from its header.
ExpertTileFormat containerTileFormat(const FlagshipLayerStreams::ExpertContainer& container);

// The tile at `offset` bytes of `bytes` (a landed read), as band `band` of request position `expert`.
LandedTile landedTile(std::span<const std::byte> bytes, std::int64_t offset, std::size_t expert, std::int64_t band,
                      const FlagshipLayerStreams::ExpertContainer& container);

// One landed tile as a one-expert weight over its bytes, valid while the read's ticket is held:
// [1, tile rows, inFeatures / 8] packed words and [1, tile rows, inFeatures / 32] scales.
MXFP4Weights landedTileWeights(const LandedTile& tile, const FlagshipLayerStreams::ExpertContainer& container);

}  // namespace corvane
