/*
 * Validates the arguments of the two transforms, settles the result's shape and element type, and
 * returns an array backed by a graph node. The numeric work happens later, in the node's eval.
 * Inputs are cast to the result type on the node's stream, because the kernels read and write one
 * shared element format. The checks here are what the kernels rely on, as they do not repeat them.
 */
#include "tensor/transforms/TransformOps.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/OpsSupport.hpp"
#include "tensor/transforms/HadamardKernel.hpp"
#include "tensor/transforms/TransformPrimitives.hpp"

namespace tensor {
namespace {

[[noreturn]] void failTransform(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace

array hadamard_transform(const array& a, std::optional<float> scale, StreamOrDevice s) {
    // With empty arrays and scalars refused, the last axis exists and n is at least 1, so the
    // divisions by n here and in the kernel are defined.
    if (a.size() == 0) failTransform("[hadamard_transform] Does not support empty arrays.");
    if (a.ndim() == 0) failTransform("[hadamard_transform] Input must have at least 1 dimension.");
    const int64_t n = a.shape(-1);
    const std::optional<int> m = hadamardFactor(n);
    if (!m) failTransform("[hadamard] Only supports n = m*2^k where m in (1, 12, 20, 28).");
    // The limit applies to the power-of-two part alone: 12 * 2^26 passes, while 2^27 does not.
    if (n / *m > (int64_t{1} << 26)) failTransform("[hadamard] Only supports n = m*2^k where k <= 26");
    // Integer and other non-floating inputs are computed in float32.
    const Dtype dtype = is_floating_point(a.dtype()) ? a.dtype() : float32;
    const Stream stream = to_stream(s);
    const float factor = scale.value_or(1.0f / std::sqrt(static_cast<float>(n)));
    return array(a.shape(), dtype, std::make_shared<Hadamard>(stream, factor), {astype(a, dtype, stream)});
}

array conv1d(const array& input, const array& weight, int stride, int padding, int dilation, int groups,
             StreamOrDevice s) {
    if (input.ndim() != 3) {
        failTransform(
            "[conv] Invalid input array with " + std::to_string(input.ndim()) +
            " dimensions for 1D convolution. Expected an array with 3 dimensions following the format [N, ..., C_in].");
    }
    if (weight.ndim() != 3) {
        failTransform("[conv] Invalid weight array with " + std::to_string(weight.ndim()) +
                      " dimensions for 1D convolution. Expected an array with 3 dimensions following the format "
                      "[C_out, ..., C_in].");
    }
    if (stride < 1 || dilation < 1 || padding < 0 || groups < 1) {
        failTransform("[conv] Stride and dilation must be positive, padding non-negative and groups positive.");
    }
    const int32_t inChannels = input.shape(2);
    const int32_t outChannels = weight.shape(0);
    if (inChannels % groups != 0) {
        failTransform("[conv] The input channels must be divisible by the number of groups. Got input with shape " +
                      shape_text(input.shape()) + " and groups " + std::to_string(groups) + ".");
    }
    if (groups > 1 && outChannels % groups != 0) {
        failTransform("[conv] The output channels must be divisible by the number of groups. Got weights with shape " +
                      shape_text(weight.shape()) + " and groups " + std::to_string(groups) + ".");
    }
    // The weight holds only one group's input channels: 6 input channels in 2 groups need a last
    // weight axis of 3.
    if (inChannels != groups * weight.shape(2)) {
        failTransform(
            "[conv] Expect the input channels in the input and weight array to match but got shapes - input: " +
            shape_text(input.shape()) + " and weight: " + shape_text(weight.shape()));
    }
    // Widening before the arithmetic keeps a large padding or dilation from overflowing int.
    const int64_t padded = static_cast<int64_t>(input.shape(1)) + 2 * static_cast<int64_t>(padding);
    // The span is the reach of the dilated kernel: 3 weights with dilation 2 cover 5 positions.
    const int64_t span = static_cast<int64_t>(dilation) * (weight.shape(1) - 1) + 1;
    // This keeps the numerator of the output length non-negative. Integer division truncates
    // toward zero, so -1 / 2 + 1 would otherwise yield a plausible length of 1.
    if (padded < span) {
        failTransform(
            "[conv] Spatial dimensions of input after padding cannot be smaller than weight spatial dimensions. "
            "Got error at axis 0 for input with shape " +
            shape_text(input.shape()) + ", padding low (" + std::to_string(padding) + "), padding high (" +
            std::to_string(padding) + "), and weight of shape " + shape_text(weight.shape()) + ".");
    }
    // Only the promoted type has to be floating, so an integer input with float weights is
    // accepted.
    const Dtype dtype = promote_types(input.dtype(), weight.dtype());
    if (!is_floating_point(dtype)) {
        failTransform("[conv] Invalid input array with type " + detail::dtype_text(dtype) +
                      ". Convolution currently only supports floating point types");
    }
    // This must agree with Conv1dLayout::outLength, which the kernel uses to index the buffer
    // sized from this shape. Length 11, padding 1, kernel 2, dilation 2 and stride 2 give (13 - 3)
    // / 2 + 1 = 6 in both.
    const int32_t outLength = static_cast<int32_t>((padded - span) / stride + 1);
    const Stream stream = to_stream(s);
    return array({input.shape(0), outLength, outChannels}, dtype,
                 std::make_shared<Convolution>(stream, stride, padding, dilation, groups),
                 {astype(input, dtype, stream), astype(weight, dtype, stream)});
}

}  // namespace tensor
