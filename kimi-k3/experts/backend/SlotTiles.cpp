/*
 * Multiplies rows by a weight that holds a single expert, by way of the general gathered product.
 */
#include "kimi-k3/experts/backend/SlotTiles.hpp"

#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

tensor::array oneExpertProduct(const tensor::array& rows, const MXFP4Weights& weights) {
    const int count = rows.shape(0);
    // Index 0 for each row picks the only expert there is; the reshape then leaves one output row
    // per input row.
    const tensor::array indices = tensor::zeros({count, 1}, tensor::int32);
    return tensor::reshape(weights.gatherMatmul(rows, indices, true), {count, static_cast<int>(weights.outFeatures())});
}

}  // namespace corvane
