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

tensor::array oneExpertProduct(const tensor::array& row, const MXFP4Weights& weights) {
    const tensor::array indices = tensor::zeros({1, 1}, tensor::int32);
    return tensor::reshape(weights.gatherMatmul(row, indices, true), {1, static_cast<int>(weights.outFeatures())});
}

}  // namespace corvane
