// Expert tiles used where the tile readers put them: one tile of a leased pool slot as a
// one-expert MXFP4 weight over the slot memory, without a copy. Each of the two arrays holds one
// reference on the lease and gives it back when the array library frees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "storage/pool/SlotLease.hpp"

namespace corvane {

// The tile at `offset` bytes into the lease's slot: [1, tile rows, inFeatures / 8] packed words and
// [1, tile rows, inFeatures / 32] scales.
MXFP4Weights slotTileWeights(const std::shared_ptr<SlotLease>& lease, std::int64_t offset,
                             const FlagshipLayerStreams::ExpertContainer& container);

// rows [n, inFeatures] times the one-expert weight: [n, tile rows], each row's product computed as
// it would be alone.
tensor::array oneExpertProduct(const tensor::array& rows, const MXFP4Weights& weights);

// What reading and computing one expert's tiles charges to the code that owns the counters.
struct ExpertReadAccount {
    std::function<void(std::uint64_t bytes)> requested;                                 // before each read
    std::function<std::shared_ptr<SlotLease>(const RegionDescriptor& region)> acquire;  // the timed wait
    std::function<void(const std::vector<tensor::array>& products)> evaluate;           // the timed evaluation
    std::function<void()> dispatched;                                                   // one tile product
    // Whether a region's read has landed; none: every product of a group is evaluated together.
    std::function<bool(const RegionDescriptor& region)> ready;
};

// One expert's projection of each of `rows`, [n, outFeaturesPerExpert]: per expert, one read of all its tiles
// and one evaluation of their products; per tile, one read and one evaluation per tile. Each slot's
// own lease reference is given back after its products are evaluated, and before an error leaves.
tensor::array expertRowFromSlots(const tensor::array& rows, const FlagshipLayerStreams::ExpertContainer& container,
                                 std::int64_t slot, FetchGranularity granularity, const ExpertReadAccount& account);

// Several experts read whole (one read each): for each i, the projection of rows[i] by the expert
// in slots[i], [n_i, outFeaturesPerExpert]. The experts are taken in order; whenever the next
// one's read has not landed yet (as `account.ready` says), the products of those already taken
// are evaluated while it is read, and their leases given back; the rest are evaluated together
// at the end. Each product is the same whatever the grouping. Every lease still held is given
// back before the call returns or an error leaves.
std::vector<tensor::array> expertRowsFromSlots(const std::vector<tensor::array>& rows,
                                               const FlagshipLayerStreams::ExpertContainer& container,
                                               const std::vector<std::int64_t>& slots,
                                               const ExpertReadAccount& account);

}  // namespace corvane
