/*
 * Turns arrays and shapes into the plain host values that error messages and checks need.
 */
#include "deepseek-v4/operators/OperatorSupport.hpp"

#include "array-bridge/text/BridgeText.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::deepseekV4 {

std::string shapeText(const tensor::Shape& shape) { return BridgeText::shape(shape); }

std::vector<std::int64_t> extents(const tensor::array& a) {
    return std::vector<std::int64_t>(a.shape().begin(), a.shape().end());
}

bool isRealFloating(tensor::Dtype dtype) { return tensor::is_floating_point(dtype); }

std::vector<float> hostFloats(const tensor::array& a) {
    // A slice or transpose may be a strided view whose buffer is not in row-major order, so it is
    // laid out densely first; the evaluation must then come before the raw pointer is read.
    tensor::array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    tensor::eval(dense);
    const float* values = dense.data<float>();
    return std::vector<float>(values, values + dense.size());
}

}  // namespace corvane::deepseekV4
