/*
 * Turns scores into softmax weights along one axis and sums the weighted values over that same
 * axis, giving a weighted mean.
 */
#include "deepseek-arithmetic/SoftmaxPooling.hpp"

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"

namespace corvane {

tensor::array softmaxPooled(const tensor::array& values, const tensor::array& scores, int axis, bool keepAxis) {
    const tensor::array weights = tensor::softmax(scores, axis, true);
    return tensor::sum(tensor::multiply(values, weights), axis, keepAxis);
}

}  // namespace corvane
