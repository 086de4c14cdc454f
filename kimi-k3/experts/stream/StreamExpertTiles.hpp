// The expert stream engine's own products over expert tiles where the tile readers put them: one
// tile of a leased pool slot as a one-expert MXFP4 weight over the slot memory (each of its two
// arrays holds one reference on the lease), and one expert's projection of a row read and
// evaluated tile by tile or expert by expert, as the engine's per-expert program measures it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "kimi-k3/streams/FetchGranularity.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "storage/pool/SlotLease.hpp"

namespace corvane {

// The tile at `offset` bytes into the lease's slot: [1, tile rows, inFeatures / 8] packed words and
// [1, tile rows, inFeatures / 32] scales.
MXFP4Weights streamTileWeights(const std::shared_ptr<SlotLease>& lease, std::int64_t offset,
                               const FlagshipLayerStreams::ExpertContainer& container);

// What reading and computing one expert's tiles charges to the engine's counters.
struct StreamExpertAccount {
    std::function<void(std::uint64_t bytes)> requested;                                 // before each read
    std::function<std::shared_ptr<SlotLease>(const RegionDescriptor& region)> acquire;  // the timed wait
    std::function<void(const std::vector<tensor::array>& products)> evaluate;           // the timed evaluation
    std::function<void()> dispatched;                                                   // one tile product
};

// One expert's projection of each of `rows`, [n, outFeaturesPerExpert]: per expert, one read of all
// its tiles and one evaluation of their products; per tile, one read and one evaluation per tile.
// Each slot's lease reference is given back after its products are evaluated, and before an error
// leaves.
tensor::array streamExpertProjection(const tensor::array& rows, const FlagshipLayerStreams::ExpertContainer& container,
                                     std::int64_t slot, FetchGranularity granularity,
                                     const StreamExpertAccount& account);

}  // namespace corvane
