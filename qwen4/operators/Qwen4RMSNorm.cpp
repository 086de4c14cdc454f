// The Qwen4 RMS norm: the fused norm for folded weights, a float32 composition for offset weights.
#include "qwen4/operators/Qwen4RMSNorm.hpp"

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/fast/FastOps.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace Qwen4RMSNorm {

// The shape checks come first, so a refusal happens before any operation is built. Both
// conventions then divide by the root mean square of the last axis or of each group, and always
// scale with the full [L] weight.
tensor::array apply(const tensor::array& x, const tensor::array& weight, Qwen4NormWeightConvention convention,
                    std::optional<std::int64_t> group, float eps, tensor::StreamOrDevice stream) {
    using namespace tensor;
    if (x.ndim() < 1 || x.shape().back() < 1) {
        qwen4ops::refuse("RMSNorm input must have a last axis, got " + qwen4ops::shapeList(x.shape()));
    }
    const std::int64_t last = x.shape().back();
    if (weight.ndim() != 1 || weight.shape(0) != last) {
        qwen4ops::refuse("RMSNorm weight " + qwen4ops::shapeList(weight.shape()) + " does not match the last axis " +
                         std::to_string(last));
    }
    if (group && (*group < 1 || last % *group != 0)) {
        qwen4ops::refuse("RMSNorm group " + std::to_string(*group) + " does not divide the last axis " +
                         std::to_string(last));
    }
    // Without a group the whole axis is one run. With L = 6 and group 2, x [T, 6] is viewed as [T,
    // 3, 2], so the mean is taken over pairs.
    const int width = static_cast<int>(group.value_or(last));
    Shape grouped(x.shape().begin(), x.shape().end() - 1);
    grouped.push_back(-1);
    grouped.push_back(width);

    if (convention == Qwen4NormWeightConvention::folded) {
        if (!group) return fast::rms_norm(x, weight, eps, stream);
        // The fused norm scales by one weight as wide as the axis it normalises, which is only
        // `width` here. It therefore runs with ones, and the full weight is applied after the
        // shape is restored.
        const auto normed = fast::rms_norm(reshape(x, grouped, stream), ones({width}, x.dtype(), stream), eps, stream);
        return multiply(reshape(normed, x.shape(), stream), weight, stream);
    }
    auto xf = astype(x, float32, stream);
    auto w = astype(weight, float32, stream);
    if (group) {
        xf = reshape(xf, grouped, stream);
        // The weight is split into the same runs as x, [L / width, width], so it broadcasts over
        // the leading axes.
        w = reshape(w, {-1, width}, stream);
    }
    const auto meanSquare = mean(multiply(xf, xf, stream), -1, true, stream);
    const auto normed = multiply(xf, rsqrt(add(meanSquare, array(eps), stream), stream), stream);
    // The stored weight is an offset from one: a stored 0 leaves the normalised value unscaled.
    const auto scaled = multiply(normed, add(w, array(1.0f), stream), stream);
    return astype(reshape(scaled, x.shape(), stream), x.dtype(), stream);
}

}  // namespace Qwen4RMSNorm

}  // namespace corvane
