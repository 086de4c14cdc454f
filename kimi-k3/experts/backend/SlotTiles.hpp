// Expert tiles used where the tile readers put them: one tile of a leased pool slot as a
// one-expert MXFP4 weight over the slot memory, without a copy. Each of the two arrays holds one
// reference on the lease and gives it back when the array library frees it.
#pragma once

#include <cstdint>
#include <memory>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "storage/pool/SlotLease.hpp"

namespace corvane {

// The tile at `offset` bytes into the lease's slot: [1, tile rows, inFeatures / 8] packed words and
// [1, tile rows, inFeatures / 32] scales.
MXFP4Weights slotTileWeights(const std::shared_ptr<SlotLease>& lease, std::int64_t offset,
                             const FlagshipLayerStreams::ExpertContainer& container);

// row [1, inFeatures] times the one-expert weight: [1, tile rows].
tensor::array oneExpertProduct(const tensor::array& row, const MXFP4Weights& weights);

}  // namespace corvane
