#include "tensor/kernels/Convert.hpp"

#include <stdexcept>
#include <string>

#include "tensor/kernels/FastFloat.hpp"

namespace tensor::kernels {
namespace {

template <typename S, typename D>
void convertRun(const void* src, int64_t srcStride, void* dst, size_t n) {
    const S* in = static_cast<const S*>(src);
    D* out = static_cast<D*>(dst);
    if (srcStride == 1) {
        for (size_t i = 0; i < n; ++i) out[i] = convert_value<D>(in[i]);
    } else if (srcStride == 0) {
        const D value = convert_value<D>(in[0]);
        for (size_t i = 0; i < n; ++i) out[i] = value;
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = convert_value<D>(in[static_cast<int64_t>(i) * srcStride]);
    }
}

// Dense half <-> float32 runs go through the vectorised loops.
template <typename S, typename D>
void convertHalfRun(const void* src, int64_t srcStride, void* dst, size_t n) {
    if (srcStride != 1) {
        convertRun<S, D>(src, srcStride, dst, n);
    } else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, bfloat16_t>) {
        fast::f32_to_bf16(static_cast<const float*>(src), static_cast<uint16_t*>(dst), n);
    } else if constexpr (std::is_same_v<S, bfloat16_t> && std::is_same_v<D, float>) {
        fast::bf16_to_f32(static_cast<const uint16_t*>(src), static_cast<float*>(dst), n);
    } else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, float16_t>) {
        fast::f32_to_f16(static_cast<const float*>(src), static_cast<uint16_t*>(dst), n);
    } else {
        fast::f16_to_f32(static_cast<const uint16_t*>(src), static_cast<float*>(dst), n);
    }
}

template <typename S>
ConvertFunction toFunction(Dtype to) {
    return dispatch_dtype(to, [](auto d) -> ConvertFunction {
        using D = decltype(d);
        if constexpr (std::is_same_v<D, double>) {
            return nullptr;
        } else if constexpr ((std::is_same_v<S, float> && is_half_v<D>) || (is_half_v<S> && std::is_same_v<D, float>)) {
            return &convertHalfRun<S, D>;
        } else {
            return &convertRun<S, D>;
        }
    });
}

}  // namespace

ConvertFunction convert_function(Dtype from, Dtype to) {
    ConvertFunction f = dispatch_dtype(from, [to](auto s) { return toFunction<decltype(s)>(to); });
    if (f == nullptr) {
        throw std::invalid_argument(std::string("[astype] Conversion to ") + std::string(dtype_name(to)) +
                                    " is not supported.");
    }
    return f;
}

}  // namespace tensor::kernels
