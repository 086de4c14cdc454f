// Element conversions between dtypes: to bool is x != 0, floating to integer
// truncates and saturates (NaN gives 0), integer to floating goes through float32,
// half types round once from float32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tensor/core/Dtype.hpp"

namespace tensor::kernels {

template <typename T>
inline constexpr bool is_half_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

template <typename D, typename S>
inline D saturate_to_integer(S v) {
    if (v != v) return D(0);
    constexpr double lo = static_cast<double>(std::numeric_limits<D>::lowest());
    constexpr double hi = static_cast<double>(std::numeric_limits<D>::max());
    const double x = static_cast<double>(v);
    if (x <= lo) return std::numeric_limits<D>::lowest();
    if (x >= hi) return std::numeric_limits<D>::max();
    return static_cast<D>(x);
}

template <typename D, typename S>
inline D convert_value(S v) {
    if constexpr (is_half_v<S>) {
        if constexpr (std::is_same_v<D, S>) {
            return v;
        } else {
            return convert_value<D>(static_cast<float>(v));
        }
    } else if constexpr (std::is_same_v<D, S>) {
        return v;
    } else if constexpr (std::is_same_v<D, bool>) {
        return v != S(0);
    } else if constexpr (is_half_v<D>) {
        return D(convert_value<float>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
        return static_cast<D>(v);
    } else if constexpr (std::is_floating_point_v<S>) {
        return saturate_to_integer<D>(v);
    } else {
        return static_cast<D>(v);
    }
}

// Converts n elements read at src[i * srcStride] (element stride) into dense dst.
using ConvertFunction = void (*)(const void* src, int64_t srcStride, void* dst, size_t n);
// The conversion between two computable dtypes (also from float64, for scalars).
ConvertFunction convert_function(Dtype from, Dtype to);

// Calls f(T{}) with T the C++ storage type of a computable dtype.
template <typename F>
decltype(auto) dispatch_dtype(Dtype d, F&& f) {
    switch (d.val) {
        case Dtype::Val::bool_:
            return f(bool{});
        case Dtype::Val::uint8:
            return f(uint8_t{});
        case Dtype::Val::uint16:
            return f(uint16_t{});
        case Dtype::Val::uint32:
            return f(uint32_t{});
        case Dtype::Val::uint64:
            return f(uint64_t{});
        case Dtype::Val::int8:
            return f(int8_t{});
        case Dtype::Val::int16:
            return f(int16_t{});
        case Dtype::Val::int32:
            return f(int32_t{});
        case Dtype::Val::int64:
            return f(int64_t{});
        case Dtype::Val::float16:
            return f(float16_t{});
        case Dtype::Val::bfloat16:
            return f(bfloat16_t{});
        case Dtype::Val::float32:
            return f(float{});
        case Dtype::Val::float64:
            return f(double{});
        default:
            break;
    }
    throw std::invalid_argument(std::string("[kernel] Unsupported dtype ") + std::string(dtype_name(d)) + ".");
}

}  // namespace tensor::kernels
