#include "deepseek-v41/operators/DeepSeekV41FP4Activation.hpp"

#include <string>

#include "deepseek-arithmetic/DeepSeekQuantization.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41FP4Activation {

using tensor::array;

array compressedKVRoundTrip(const array& x, std::int64_t block) {
    using namespace tensor;
    if (x.ndim() < 1 || x.shape(-1) <= 0 || block <= 0 || x.shape(-1) % block != 0 ||
        !deepseekV4::isRealFloating(x.dtype()))
        throw DeepSeekV41Error::configuration(
            "compressed-KV FP4 input must be real floating point with a last dimension divisible by " +
            std::to_string(block) + "; got " + deepseekV4::shapeText(x.shape()) + " " +
            std::string(dtype_name(x.dtype())));
    Shape blocks = x.shape();
    blocks.back() = static_cast<std::int32_t>(x.shape(-1) / block);
    blocks.push_back(static_cast<std::int32_t>(block));
    const array xf = reshape(astype(x, float32), blocks);
    const array amax = max(abs(xf), -1, false);
    array scale = DeepSeekV4FP8ActivationReference::roundToE4M3(
        divide(maximum(amax, array(scaleMagnitudeFloor, float32)), array(6.0f, float32)));
    scale = expand_dims(scale, -1);
    const array q = DeepSeekV4FP4ActivationReference::roundToE2M1(
        minimum(maximum(divide(xf, scale), array(-6.0f, float32)), array(6.0f, float32)));
    return astype(reshape(multiply(q, scale), x.shape()), x.dtype());
}

}  // namespace corvane::DeepSeekV41FP4Activation
