#include "deepseek-v4/layers/testing/WeightShapes.hpp"

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/layers/V4LayerSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane::v4layers {

void requireWeightShapes(const std::vector<WeightShape>& weights, const std::string& floating) {
    for (const WeightShape& weight : weights) {
        if (hasShape(*weight.array, weight.shape) && deepseekV4::isRealFloating(weight.array->dtype())) continue;
        throw DeepSeekV4Error::configuration(std::string(weight.label) + " must be " + floating + " " +
                                             shapeText(weight.shape) + ", got " +
                                             deepseekV4::shapeText(weight.array->shape()) + " " +
                                             std::string(tensor::dtype_name(weight.array->dtype())));
    }
}

WeightProjection roundedProjection(const tensor::array& weight) {
    return [weight](const tensor::array& x) { return roundedProduct(x, weight); };
}

WeightProjection typedProjection(const tensor::array& weight, tensor::Dtype dtype) {
    return [weight, dtype](const tensor::array& x) { return typedProduct(x, weight, dtype); };
}

}  // namespace corvane::v4layers
