#include "kimi-k3/experts/backend/SlotTiles.hpp"

#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

MXFP4Weights slotTileWeights(const std::shared_ptr<SlotLease>& lease, std::int64_t offset,
                             const FlagshipLayerStreams::ExpertContainer& container) {
    const auto& layout = container.layout;
    std::byte* base = lease->bytes().data() + offset;
    lease->retain();
    lease->retain();
    return MXFP4Weights::makeArrays(
        base, base + layout.scaleOffsetInTile, std::int64_t{1}, layout.geometry.rows, container.inFeatures,
        [lease] { lease->release(); }, [lease] { lease->release(); });
}

tensor::array oneExpertProduct(const tensor::array& rows, const MXFP4Weights& weights) {
    const int count = rows.shape(0);
    const tensor::array indices = tensor::zeros({count, 1}, tensor::int32);
    return tensor::reshape(weights.gatherMatmul(rows, indices, true), {count, static_cast<int>(weights.outFeatures())});
}

tensor::array expertRowFromSlots(const tensor::array& rows, const FlagshipLayerStreams::ExpertContainer& container,
                                 std::int64_t slot, FetchGranularity granularity, const ExpertReadAccount& account) {
    const std::int64_t stride = container.layout.tileStride;
    std::vector<tensor::array> bands;
    bands.reserve(static_cast<std::size_t>(container.tilesPerExpert));
    const auto product = [&](const std::shared_ptr<SlotLease>& lease, std::int64_t offset) {
        const MXFP4Weights weights = slotTileWeights(lease, offset, container);
        account.dispatched();
        return oneExpertProduct(rows, weights);
    };
    if (granularity == FetchGranularity::perExpert) {
        const RegionDescriptor region = container.expertRegion(slot);
        account.requested(static_cast<std::uint64_t>(region.length));
        const std::shared_ptr<SlotLease> lease = account.acquire(region);
        try {
            for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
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
    return tensor::concatenate(std::move(bands), -1);
}

std::vector<tensor::array> expertRowsFromSlots(const std::vector<tensor::array>& rows,
                                               const FlagshipLayerStreams::ExpertContainer& container,
                                               const std::vector<std::int64_t>& slots,
                                               const ExpertReadAccount& account) {
    const std::int64_t stride = container.layout.tileStride;
    // Experts taken but not yet evaluated: their leases and the weights over them. The weights
    // outlive the evaluation, so their slots are given back here and not by the array library.
    std::vector<std::shared_ptr<SlotLease>> leases;
    std::vector<MXFP4Weights> weights;
    std::vector<tensor::array> outputs;
    outputs.reserve(slots.size());
    std::size_t evaluated = 0;
    const auto giveBack = [&] {
        weights.clear();
        for (const auto& lease : leases) lease->release();
        leases.clear();
    };
    const auto evaluatePending = [&] {
        if (evaluated == outputs.size()) return;
        account.evaluate(
            std::vector<tensor::array>(outputs.begin() + static_cast<std::ptrdiff_t>(evaluated), outputs.end()));
        evaluated = outputs.size();
        giveBack();
    };
    try {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const RegionDescriptor region = container.expertRegion(slots[i]);
            if (account.ready && evaluated < outputs.size() && !account.ready(region)) evaluatePending();
            account.requested(static_cast<std::uint64_t>(region.length));
            leases.push_back(account.acquire(region));
            std::vector<tensor::array> bands;
            bands.reserve(static_cast<std::size_t>(container.tilesPerExpert));
            for (std::int64_t band = 0; band < container.tilesPerExpert; ++band) {
                weights.push_back(slotTileWeights(leases.back(), band * stride, container));
                account.dispatched();
                bands.push_back(oneExpertProduct(rows[i], weights.back()));
            }
            outputs.push_back(bands.size() == 1 ? bands.front() : tensor::concatenate(std::move(bands), -1));
        }
        evaluatePending();
    } catch (...) {
        outputs.clear();  // frees the arrays over the slots, which give their references back
        giveBack();
        throw;
    }
    return outputs;
}

}  // namespace corvane
