#include "deepseek-v41/artifact/DeepSeekV41PackedFinitenessMemo.hpp"

#include <span>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

using Phase = DeepSeekV4PhaseAccounting::Phase;

std::uint64_t gpuNanoseconds(const DeepSeekV4PhaseAccounting& accounting) {
    const std::uint64_t wait = accounting.bracket(Phase::gpuWait).nanoseconds.value;
    const std::uint64_t submit = accounting.bracket(Phase::gpuSubmit).nanoseconds.value;
    return wait + submit;
}

}  // namespace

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
    const bool seen = memoize && contains(key);
    std::uint64_t gpuBefore = 0;
    std::uint64_t started = 0;
    if (accounting != nullptr) {
        gpuBefore = gpuNanoseconds(*accounting);
        started = MonotonicClock::nowNanoseconds();
    }
    const auto book = [&] {
        if (accounting == nullptr) return;
        const std::uint64_t elapsed = MonotonicClock::nowNanoseconds() - started;
        const std::uint64_t gpuGrowth = gpuNanoseconds(*accounting) - gpuBefore;
        accounting->add(Phase::tileAdoption, elapsed > gpuGrowth ? elapsed - gpuGrowth : 0);
    };

    const TileGeometry& geometry = layout.geometry;
    const std::int64_t packedBytes = geometry.packedBytesPerTile();
    const std::int64_t scaleBytes = geometry.scaleBytesPerTile();
    const auto* base = reinterpret_cast<const std::uint8_t*>(tile);
    const std::span<const std::uint8_t> scales(base + layout.scaleOffsetInTile, static_cast<std::size_t>(scaleBytes));
    std::shared_ptr<const void> keeper = std::move(holder);
    try {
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
