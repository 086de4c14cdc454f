// Expert tiles used where the read pipeline landed them: one tile of a landed read as a one-expert
// MXFP4 weight over the read's own bytes, without a copy. Each of the two arrays holds a copy of
// the read's ticket, so the bytes stay in the arena exactly as long as the arrays.
#pragma once

#include <cstdint>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// The tile at `offset` bytes into the landed read of `ticket` (waited for or handed out):
// [1, tile rows, inFeatures / 8] packed words and [1, tile rows, inFeatures / 32] scales.
MXFP4Weights ticketTileWeights(const ReadTicket& ticket, std::int64_t offset,
                               const FlagshipLayerStreams::ExpertContainer& container);

}  // namespace corvane
