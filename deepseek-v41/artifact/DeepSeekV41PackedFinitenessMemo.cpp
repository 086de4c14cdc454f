/*
 * Builds block-FP8 weights over tile memory and remembers by key which tiles have passed the
 * finiteness scan, so a later memoized build under the same key adopts the bytes without scanning.
 * The buffer overload forwards to the pointer overload, which looks the key up, adopts the tile,
 * books the time and records a new key only once adoption has succeeded. The lock guards the key
 * set alone and is not held during a build.
 */
#include "deepseek-v41/artifact/DeepSeekV41PackedFinitenessMemo.hpp"

#include <span>

#include "deepseek-v41/artifact/GPUExcludedTiming.hpp"

namespace corvane {

bool DeepSeekV41PackedFinitenessMemo::contains(const std::string& key) const {
    const std::lock_guard<std::mutex> held(lock_);
    return scanned_.contains(key);
}

BlockFP8Weights DeepSeekV41PackedFinitenessMemo::blockFP8Weights(const std::string& key, bool memoize,
                                                                 DeepSeekV4PhaseAccounting* accounting,
                                                                 const std::shared_ptr<AlignedBuffer>& tile,
                                                                 const QuantizedTileContainer::Layout& layout) {
    return blockFP8Weights(key, memoize, accounting, tile->pointer(), tile, layout);
}

BlockFP8Weights DeepSeekV41PackedFinitenessMemo::blockFP8Weights(const std::string& key, bool memoize,
                                                                 DeepSeekV4PhaseAccounting* accounting,
                                                                 const std::byte* tile,
                                                                 std::shared_ptr<const void> holder,
                                                                 const QuantizedTileContainer::Layout& layout) {
    // Two threads building the same new key may both find it unseen and both scan; the second
    // insert then changes nothing. With `memoize` false the key is neither looked up nor recorded,
    // so the scan runs.
    const bool seen = memoize && contains(key);
    const v41timing::GPUBaseline baseline(accounting);
    const auto book = [&] { baseline.charge(DeepSeekV4PhaseAccounting::Phase::tileAdoption); };

    const TileGeometry& geometry = layout.geometry;
    const std::int64_t packedBytes = geometry.packedBytesPerTile();
    const std::int64_t scaleBytes = geometry.scaleBytesPerTile();
    const auto* base = reinterpret_cast<const std::uint8_t*>(tile);
    const std::span<const std::uint8_t> scales(base + layout.scaleOffsetInTile, static_cast<std::size_t>(scaleBytes));
    std::shared_ptr<const void> keeper = std::move(holder);
    try {
        // The release callback captures its own copy of `keeper`, so the tile outlives this call
        // for as long as the callback holds it, while the local copy keeps the bytes alive
        // throughout adoption.
        BlockFP8Weights weights = BlockFP8Weights::adopt(
            base, packedBytes, scales, geometry.rows, geometry.cols, geometry.scaleBlockRows, geometry.groupSize,
            seen ? PackedFinitenessCheck::establishedForTheseBytes : PackedFinitenessCheck::scan,
            [keeper]() mutable { keeper.reset(); });
        book();
        if (seen && accounting != nullptr) accounting->recordPackedFinitenessMemoHit();
        if (memoize && !seen) {
            const std::lock_guard<std::mutex> held(lock_);
            scanned_.insert(key);
        }
        return weights;
    } catch (...) {
        book();
        throw;
    }
}

}  // namespace corvane
