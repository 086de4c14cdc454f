// Per block unit, the FP8 tensors whose packed bytes were already scanned and found finite, so
// that building the same tensor again from the same bytes skips the scan. A key is trusted to
// name the same bytes for the unit's lifetime and is never forgotten.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/core/AlignedBuffer.hpp"

namespace corvane {

class DeepSeekV4PhaseAccounting;

class DeepSeekV41PackedFinitenessMemo {
public:
    // Builds the weights over one whole tile of a block-FP8 container: the packed values at the
    // tile's start, the compact scales at the layout's scale offset. On success the weights hold
    // the tile buffer until the array library frees them; on failure the memo is unchanged, the
    // caller keeps the buffer and the bridge's error passes through. With accounting, the build
    // is booked to tileAdoption less the GPU time meanwhile, and a skipped scan counts one memo hit.
    BlockFP8Weights blockFP8Weights(const std::string& key, bool memoize, DeepSeekV4PhaseAccounting* accounting,
                                    const std::shared_ptr<AlignedBuffer>& tile,
                                    const QuantizedTileContainer::Layout& layout);
    // The same over a tile anywhere in memory that `holder` keeps alive; the weights hold a copy of
    // `holder` until the array library frees them.
    BlockFP8Weights blockFP8Weights(const std::string& key, bool memoize, DeepSeekV4PhaseAccounting* accounting,
                                    const std::byte* tile, std::shared_ptr<const void> holder,
                                    const QuantizedTileContainer::Layout& layout);

    bool contains(const std::string& key) const;

private:
    mutable std::mutex lock_;
    std::set<std::string> scanned_;
};

}  // namespace corvane
