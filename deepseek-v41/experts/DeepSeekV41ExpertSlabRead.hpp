// Reading one slab slot from its tile container: the whole tile, digest-checked, when the slot
// holds a tile's experts, else one expert's packed and scale runs straight into the slab; and the
// fill a slab pool runs, which times each read into the run's read timings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "deepseek-v41/experts/DeepSeekV41ExpertSlabPool.hpp"
#include "experts/tile-pool/ExpertFileReads.hpp"
#include "model-weights/ModelFileAccess.hpp"

namespace corvane {

class DeepSeekV41ExpertReadTimings;

namespace DeepSeekV41ExpertSlabRead {

// Reads the request's experts into the destinations and returns the bytes read from the file. The
// container is opened through `access`, its header reread (its tile stride must still be the
// placement's) and closed on every path. Verified: the tile must hold `members` experts of the
// placement's size and the runs must lie inside it. `read` replaces pread(2) (tests).
std::int64_t readSlot(const ModelFileAccess& access, const DeepSeekV41ExpertSlabPool::Request& request, bool verifies,
                      std::int64_t members, std::byte* packedDestination, std::byte* scaleDestination,
                      const v41experts::PositionalRead& read = {});

// The pool's fill over readSlot. With timings, each fill counts one read in flight while it runs,
// its pread time, and one finished read crediting the bytes read (0 when it failed), counted as a
// demand read when a gather waits for it.
DeepSeekV41ExpertSlabPool::Fill fill(ModelFileAccess access, std::shared_ptr<DeepSeekV41ExpertReadTimings> timings,
                                     v41experts::PositionalRead read = {});

}  // namespace DeepSeekV41ExpertSlabRead
}  // namespace corvane
