#include "kimi-k3/experts/backend/SlotTiles.hpp"

#include <algorithm>

namespace corvane {

ExpertTileFormat slotTileFormat(const FlagshipLayerStreams::ExpertContainer& container) {
    ExpertTileFormat format;
    format.mode = tensor::QuantizationMode::mxfp4;
    format.bits = 4;
    format.groupSize = 32;
    format.rowsPerTile = container.layout.geometry.rows;
    format.tilesPerExpert = container.tilesPerExpert;
    format.inFeatures = container.inFeatures;
    return format;
}

void forEachLandedSlotGroup(const FlagshipLayerStreams::ExpertContainer& container,
                            const std::vector<std::int64_t>& slots, FetchGranularity granularity,
                            std::size_t groupLimit, const SlotTileAccount& account,
                            const std::function<void(std::span<const LandedTile>)>& compute) {
    // The reads in request order: one per expert, or one per tile.
    struct Read {
        std::size_t expert;
        std::int64_t band;  // the first band the read holds
        RegionDescriptor region;
    };
    const bool whole = granularity == FetchGranularity::perExpert;
    std::vector<Read> reads;
    for (std::size_t e = 0; e < slots.size(); ++e) {
        if (whole) {
            reads.push_back({e, 0, container.expertRegion(slots[e])});
        } else {
            for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
                reads.push_back({e, band, container.tileRegion(slots[e], band)});
            }
        }
    }
    const std::int64_t stride = container.layout.tileStride;
    const std::int64_t scaleOffset = container.layout.scaleOffsetInTile;
    const std::int64_t bandsPerRead = whole ? container.tilesPerExpert : 1;
    const std::size_t limit = std::max<std::size_t>(1, groupLimit);
    std::vector<bool> taken(reads.size(), false);
    std::vector<std::shared_ptr<SlotLease>> leases;
    std::vector<LandedTile> group;
    const auto giveBack = [&] {
        for (const auto& lease : leases) lease->release();
        leases.clear();
    };
    const auto take = [&](std::size_t r) {
        const Read& read = reads[r];
        account.requested(static_cast<std::uint64_t>(read.region.length));
        leases.push_back(account.acquire(read.region));
        taken[r] = true;
        std::byte* base = leases.back()->bytes().data();
        for (std::int64_t band = 0; band < bandsPerRead; ++band) {
            std::byte* tile = base + band * stride;
            group.push_back({read.expert, read.band + band, reinterpret_cast<const std::uint32_t*>(tile),
                             reinterpret_cast<const std::uint8_t*>(tile + scaleOffset)});
        }
    };
    try {
        std::size_t next = 0;
        while (next < reads.size()) {
            group.clear();
            take(next);  // the first read not yet taken, waited for
            for (std::size_t r = next + 1; r < reads.size() && leases.size() < limit; ++r) {
                if (!taken[r] && account.ready && account.ready(reads[r].region)) take(r);
            }
            while (next < reads.size() && taken[next]) ++next;
            account.compute([&] { compute(group); });
            account.dispatched();
            giveBack();
        }
    } catch (...) {
        giveBack();
        throw;
    }
}

}  // namespace corvane
