// K3's routed-expert tiles where the tile readers put them, as the step's grouped products take
// them: a slot of the pool holds one expert's tiles of a projection (a whole-expert read) or one
// tile (a per-tile read); each tile is MXFP4 codes followed, scaleOffsetInTile bytes in, by its
// scales. The tiles are handed out in groups of landed ones, and their slots given back once the
// group's products have run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "experts/step/ExpertTiles.hpp"
#include "kimi-k3/streams/FetchGranularity.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "storage/pool/SlotLease.hpp"

namespace corvane {

// The tile format of a container: MXFP4 in groups of 32, rows per tile from its header.
ExpertTileFormat slotTileFormat(const FlagshipLayerStreams::ExpertContainer& container);

// What reading and computing a container's tiles charges to the code that owns the counters.
struct SlotTileAccount {
    std::function<void(std::uint64_t bytes)> requested;                                 // before each read
    std::function<std::shared_ptr<SlotLease>(const RegionDescriptor& region)> acquire;  // the timed wait
    std::function<bool(const RegionDescriptor& region)> ready;                          // landed already
    std::function<void(const std::function<void()>& products)> compute;                 // the timed products
    std::function<void()> dispatched;                                                   // one group's kernel call
};

// Hands every tile of the experts in `slots` (request positions in order) to `compute` in groups:
// each group waits for the first expert not yet taken and adds every later one whose read has
// landed, up to `groupLimit` experts (the leases a dispatch may hold); tiles keep their expert's
// request position. Every lease is given back once its group's `compute` returned, and before an
// error leaves.
void forEachLandedSlotGroup(const FlagshipLayerStreams::ExpertContainer& container,
                            const std::vector<std::int64_t>& slots, FetchGranularity granularity,
                            std::size_t groupLimit, const SlotTileAccount& account,
                            const std::function<void(std::span<const LandedTile>)>& compute);

}  // namespace corvane
