/*
 * Scales each last-axis row by its root mean square and then by the weight; with negligible eps
 * and unit weight, (3, 4) has mean square 12.5 and becomes about (0.85, 1.13).
 */
#include "array-bridge/operators/QwenNorm.hpp"

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"

namespace corvane::QwenNorm {

tensor::array rmsNorm(const tensor::array& x, const tensor::array& weight, float eps) {
    const tensor::array x32 = tensor::astype(x, tensor::float32);
    const tensor::array meanSquare = tensor::mean(tensor::multiply(x32, x32), -1, true);
    const tensor::array inverse = tensor::rsqrt(tensor::add(meanSquare, tensor::array(eps, tensor::float32)));
    return tensor::multiply(weight, tensor::multiply(x32, inverse));
}

}  // namespace corvane::QwenNorm
