// Expert tiles used where the read pipeline landed them: a landed read's tiles as the step's landed
// tiles (codes, then scaleOffsetInTile bytes in, the scales), without a copy.
#pragma once

#include <cstdint>
#include <span>

#include "experts/step/ExpertTiles.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"

namespace corvane {

// The tile format of a container: MXFP4 in groups of 32, rows per tile from its header.
ExpertTileFormat containerTileFormat(const FlagshipLayerStreams::ExpertContainer& container);

// The tile at `offset` bytes of `bytes` (a landed read), as band `band` of request position `expert`.
LandedTile landedTile(std::span<const std::byte> bytes, std::int64_t offset, std::size_t expert, std::int64_t band,
                      const FlagshipLayerStreams::ExpertContainer& container);

}  // namespace corvane
