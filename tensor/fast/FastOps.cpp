#include "tensor/fast/FastOps.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include "tensor/fast/FastPrimitives.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/OpsSupport.hpp"

namespace tensor::fast {
namespace {

[[noreturn]] void failFastOp(const std::string& message) { throw std::invalid_argument(message); }

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s) {
    if (x.ndim() == 0) {
        failFastOp("[rms_norm] Input must have at least 1 dimension but got input with 0 dimensions.");
    }
    if (weight) {
        if (weight->ndim() != 1) {
            failFastOp("[rms_norm] (*weight) must have 1 dimension but has " + std::to_string(weight->ndim()) +
                       " dimensions.");
        }
        if (weight->shape(0) != x.shape(-1)) {
            failFastOp("[rms_norm] (*weight) must have the same size as the last dimension of x but has " +
                       std::to_string(weight->shape(0)) + " elements.");
        }
    }
    const Dtype dtype = weight ? promote_types(x.dtype(), weight->dtype()) : x.dtype();
    if (!is_floating_point(dtype)) {
        failFastOp("[rms_norm] Input must be of floating type but got " + detail::dtype_text(dtype) + ".");
    }
    const Stream stream = to_stream(s);
    array weightInput = weight ? astype(*weight, dtype, stream) : array(1.0f, dtype);
    return array(x.shape(), dtype, std::make_shared<RMSNorm>(stream, eps), {astype(x, dtype, stream), weightInput});
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
    if (x.ndim() < 3) {
        failFastOp("[rope] Input must have at least 3 dimensions but got input with " + std::to_string(x.ndim()) +
                   " dimensions.");
    }
    if (!is_floating_point(x.dtype())) {
        failFastOp("[rope] Input must be a floating type but got " + detail::dtype_text(x.dtype()) + ".");
    }
    if (dims % 2 != 0) failFastOp("[rope] dims must be even but got " + std::to_string(dims) + ".");
    if (dims > x.shape(-1)) {
        failFastOp("[rope] dims must not exceed the input's last dimension (" + std::to_string(x.shape(-1)) +
                   ") but got " + std::to_string(dims) + ".");
    }
    if (dims <= 0) failFastOp("[rope] dims must be positive but got " + std::to_string(dims) + ".");
    if (offset.ndim() > 1 || (offset.ndim() == 1 && offset.shape(0) != x.shape(0))) {
        failFastOp("[rope] offset must be a scalar or vector with " + std::to_string(x.shape(0)) +
                   " elements but has shape " + shape_text(offset.shape()) + ".");
    }
    if (!is_integral(offset.dtype())) {
        failFastOp("[rope] offset must be an integer but got type " + detail::dtype_text(offset.dtype()) + ".");
    }
    if (base && freqs) failFastOp("[rope] Only one of base or freqs can have a value.");
    if (!base && !freqs) failFastOp("[rope] Neither base nor freqs has a value.");
    const Stream stream = to_stream(s);
    std::vector<array> inputs{x, offset};
    if (freqs) {
        if (freqs->ndim() != 1 || freqs->shape(0) != dims / 2) {
            failFastOp("[rope] freqs must be one dimensional with size " + std::to_string(dims / 2) +
                       " but got shape " + shape_text(freqs->shape()) + ".");
        }
        inputs.push_back(astype(*freqs, float32, stream));
    }
    return array(x.shape(), x.dtype(), std::make_shared<RoPE>(stream, dims, traditional, base.value_or(0.0f), scale),
                 std::move(inputs));
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
    return rope(x, dims, traditional, base, scale, array(offset, int32), freqs, s);
}

}  // namespace tensor::fast
