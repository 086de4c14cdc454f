/*
 * Lets callers use a projection without knowing whether it is dense or MXFP4-coded. Methods that
 * depend on the form test for dense first, and the std::get that follows relies on the variant
 * having just one other alternative.
 */
#include "kimi-k3/model/K3Projection.hpp"

#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

tensor::array K3Projection::apply(const tensor::array& x) const {
    if (const auto* dense = std::get_if<Dense>(&value_)) return linear(x, dense->weight);
    return std::get<MXFP4Weights>(value_).matmul(x);
}

// Weights are stored as [out, in] while inputs are rows, hence the transpose: x [5, 32] times a
// [48, 32] weight turned to [32, 48] gives [5, 48].
tensor::array K3Projection::linear(const tensor::array& x, const tensor::array& weight) {
    return tensor::matmul(x, tensor::transpose(weight));
}

std::vector<tensor::array> K3Projection::arrays() const {
    if (const auto* dense = std::get_if<Dense>(&value_)) return {dense->weight};
    const auto& coded = std::get<MXFP4Weights>(value_);
    return {coded.packed(), coded.scales()};
}

std::int64_t K3Projection::outFeatures() const {
    if (const auto* dense = std::get_if<Dense>(&value_)) return dense->weight.shape(0);
    return std::get<MXFP4Weights>(value_).outFeatures();
}

std::int64_t K3Projection::inFeatures() const {
    if (const auto* dense = std::get_if<Dense>(&value_)) return dense->weight.shape(-1);
    return std::get<MXFP4Weights>(value_).inFeatures();
}

}  // namespace corvane
