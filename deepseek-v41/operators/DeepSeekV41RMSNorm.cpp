/*
 * Refuses a mismatched weight or an unusable epsilon, then leaves the arithmetic to
 * QwenNorm::rmsNorm and casts its result back to the input's dtype.
 */
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"

#include <cmath>

#include "array-bridge/operators/QwenNorm.hpp"
#include "deepseek-v41/operators/V41OperatorText.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane::DeepSeekV41RMSNorm {

tensor::array apply(const tensor::array& x, const tensor::array& weight, float epsilon) {
    // The rank tests come first, so that shape(-1) and shape(0) are read only on arrays that have
    // such an axis.
    if (x.ndim() < 1 || weight.ndim() != 1 || weight.shape(0) != x.shape(-1))
        throw DeepSeekV41Error::configuration("RMS norm weight " + v41ops::shapeText(weight) +
                                              " does not match input " + v41ops::shapeText(x));
    if (!std::isfinite(epsilon) || !(epsilon > 0))
        throw DeepSeekV41Error::configuration("RMS norm epsilon must be finite and positive, got " +
                                              v41ops::floatText(epsilon));
    return tensor::astype(QwenNorm::rmsNorm(x, weight, epsilon), x.dtype());
}

}  // namespace corvane::DeepSeekV41RMSNorm
