#include "array-bridge/weights/GatheredProduct.hpp"

#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {

tensor::array gatheredQuantizedProduct(const QuantizedStack& weights, const tensor::array& x,
                                       const tensor::array& indices, bool sortedIndices, tensor::StreamOrDevice s) {
    const std::int32_t tokens = x.shape(0);
    const std::int32_t k = indices.shape(1);
    const auto in = static_cast<std::int32_t>(weights.inFeatures);
    tensor::array lhs = tensor::reshape(x, {tokens, 1, 1, in}, s);
    // Sorted indices go to the grouped kernel, which wants x already broadcast per choice;
    // unsorted ones let the product broadcast x against the indices itself.
    if (sortedIndices && k >= 2) {
        lhs = tensor::broadcast_to(lhs, {tokens, k, 1, in}, s);
    }
    tensor::array product =
        tensor::gather_qmm(lhs, weights.packed, weights.scales, weights.biases, std::nullopt, indices, true,
                           weights.groupSize, weights.bits, weights.mode, sortedIndices, s);
    return tensor::reshape(product, {tokens, k, static_cast<std::int32_t>(weights.outFeatures)}, s);
}

}  // namespace corvane
