/*
 * Multiplies rows by one expert's tiles directly over leased pool slots. streamExpertProjection
 * charges and acquires each read through the account, streamTileWeights wraps a tile as weights
 * over the slot memory, and streamTileProduct builds its product. Products are evaluated while the
 * call still holds its own lease reference, because the arrays read the slot bytes in place.
 */
#include "kimi-k3/experts/stream/StreamExpertTiles.hpp"

#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

// The weight holds a single expert, so every row is given index 0, and the result is reshaped to
// one line of outFeatures values per row.
tensor::array streamTileProduct(const tensor::array& rows, const MXFP4Weights& weights) {
    const int count = rows.shape(0);
    const tensor::array indices = tensor::zeros({count, 1}, tensor::int32);
    return tensor::reshape(weights.gatherMatmul(rows, indices, true), {count, static_cast<int>(weights.outFeatures())});
}

}  // namespace

MXFP4Weights streamTileWeights(const std::shared_ptr<SlotLease>& lease, std::int64_t offset,
                               const FlagshipLayerStreams::ExpertContainer& container) {
    const auto& layout = container.layout;
    std::byte* base = lease->bytes().data() + offset;
    // One reference for each of the two release callbacks below. With a single retain, freeing the
    // second array would give back the reference the caller still counts on.
    lease->retain();
    lease->retain();
    return MXFP4Weights::makeArrays(
        base, base + layout.scaleOffsetInTile, std::int64_t{1}, layout.geometry.rows, container.inFeatures,
        [lease] { lease->release(); }, [lease] { lease->release(); });
}

tensor::array streamExpertProjection(const tensor::array& rows, const FlagshipLayerStreams::ExpertContainer& container,
                                     std::int64_t slot, FetchGranularity granularity,
                                     const StreamExpertAccount& account) {
    const std::int64_t stride = container.layout.tileStride;
    std::vector<tensor::array> bands;
    bands.reserve(static_cast<std::size_t>(container.tilesPerExpert));
    const auto product = [&](const std::shared_ptr<SlotLease>& lease, std::int64_t offset) {
        const MXFP4Weights weights = streamTileWeights(lease, offset, container);
        account.dispatched();
        return streamTileProduct(rows, weights);
    };
    if (granularity == FetchGranularity::perExpert) {
        const RegionDescriptor region = container.expertRegion(slot);
        account.requested(static_cast<std::uint64_t>(region.length));
        const std::shared_ptr<SlotLease> lease = account.acquire(region);
        try {
            for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
                // One lease covers all the tiles here, so band 2 starts at 2 * stride within the
                // slot.
                bands.push_back(product(lease, band * stride));
            }
            account.evaluate(bands);
        } catch (...) {
            bands.clear();  // frees the arrays over the slot, which give their references back
            lease->release();
            throw;
        }
        lease->release();
    } else {
        for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
            const RegionDescriptor region = container.tileRegion(slot, band);
            account.requested(static_cast<std::uint64_t>(region.length));
            const std::shared_ptr<SlotLease> lease = account.acquire(region);
            try {
                // Each tile has its own lease in this branch, so it starts at offset 0 whatever
                // its band.
                tensor::array tile = product(lease, 0);
                account.evaluate({tile});
                bands.push_back(std::move(tile));
            } catch (...) {
                lease->release();
                throw;
            }
            lease->release();
        }
    }
    if (bands.size() == 1) return bands.front();
    // Bands are joined in tile order along the output axis: four products of [n, 256] give [n,
    // 1024].
    return tensor::concatenate(std::move(bands), -1);
}

}  // namespace corvane
