// Element types of arrays: names, codes, sizes and the binary promotion table.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "tensor/core/Half.hpp"

namespace tensor {

struct Dtype {
    // The enumerator's position is the dtype's code in export files.
    enum class Val : uint8_t {
        bool_ = 0,
        uint8 = 1,
        uint16 = 2,
        uint32 = 3,
        uint64 = 4,
        int8 = 5,
        int16 = 6,
        int32 = 7,
        int64 = 8,
        float16 = 9,
        float32 = 10,
        float64 = 11,
        bfloat16 = 12,
        complex64 = 13,
    };
    enum class Kind : uint8_t { boolean, unsigned_integer, signed_integer, floating, complex };

    Val val;
    uint8_t size;

    constexpr Dtype(Val v, uint8_t s) : val(v), size(s) {}
    constexpr int code() const { return static_cast<int>(val); }
    friend constexpr bool operator==(Dtype a, Dtype b) { return a.val == b.val; }
};

inline constexpr Dtype bool_{Dtype::Val::bool_, 1};
inline constexpr Dtype uint8{Dtype::Val::uint8, 1};
inline constexpr Dtype uint16{Dtype::Val::uint16, 2};
inline constexpr Dtype uint32{Dtype::Val::uint32, 4};
inline constexpr Dtype uint64{Dtype::Val::uint64, 8};
inline constexpr Dtype int8{Dtype::Val::int8, 1};
inline constexpr Dtype int16{Dtype::Val::int16, 2};
inline constexpr Dtype int32{Dtype::Val::int32, 4};
inline constexpr Dtype int64{Dtype::Val::int64, 8};
inline constexpr Dtype float16{Dtype::Val::float16, 2};
inline constexpr Dtype float32{Dtype::Val::float32, 4};
inline constexpr Dtype float64{Dtype::Val::float64, 8};
inline constexpr Dtype bfloat16{Dtype::Val::bfloat16, 2};
inline constexpr Dtype complex64{Dtype::Val::complex64, 8};

inline constexpr size_t size_of(Dtype d) { return d.size; }

Dtype::Kind kind(Dtype d);
// Printed name: "bool", "uint8", ..., "bfloat16", "complex64".
std::string_view dtype_name(Dtype d);
std::ostream& operator<<(std::ostream& os, Dtype d);
// The dtype with the given export code, if any.
std::optional<Dtype> dtype_from_code(int code);

// Binary promotion (symmetric table; float64 wins over every real type).
Dtype promote_types(Dtype a, Dtype b);

inline bool is_floating_point(Dtype d) { return d == float16 || d == float32 || d == bfloat16 || d == float64; }
inline bool is_complex(Dtype d) { return d == complex64; }
// Floating or complex.
inline bool is_inexact(Dtype d) { return is_floating_point(d) || is_complex(d); }
inline bool is_unsigned(Dtype d) { return d == uint8 || d == uint16 || d == uint32 || d == uint64; }
inline bool is_signed_integer(Dtype d) { return d == int8 || d == int16 || d == int32 || d == int64; }
// Integer types, bool excluded.
inline bool is_integral(Dtype d) { return is_unsigned(d) || is_signed_integer(d); }
// d itself when inexact, otherwise float32.
inline Dtype at_least_float(Dtype d) { return is_inexact(d) ? d : float32; }
// Whether tensor/ computes with this dtype (float64 and complex64 are names only).
inline bool is_computable(Dtype d) { return d != float64 && d != complex64; }

template <typename T>
struct DtypeOf;
template <>
struct DtypeOf<bool> {
    static constexpr Dtype value = bool_;
};
template <>
struct DtypeOf<uint8_t> {
    static constexpr Dtype value = uint8;
};
template <>
struct DtypeOf<uint16_t> {
    static constexpr Dtype value = uint16;
};
template <>
struct DtypeOf<uint32_t> {
    static constexpr Dtype value = uint32;
};
template <>
struct DtypeOf<uint64_t> {
    static constexpr Dtype value = uint64;
};
template <>
struct DtypeOf<int8_t> {
    static constexpr Dtype value = int8;
};
template <>
struct DtypeOf<int16_t> {
    static constexpr Dtype value = int16;
};
template <>
struct DtypeOf<int32_t> {
    static constexpr Dtype value = int32;
};
template <>
struct DtypeOf<int64_t> {
    static constexpr Dtype value = int64;
};
template <>
struct DtypeOf<float16_t> {
    static constexpr Dtype value = float16;
};
template <>
struct DtypeOf<bfloat16_t> {
    static constexpr Dtype value = bfloat16;
};
template <>
struct DtypeOf<float> {
    static constexpr Dtype value = float32;
};
template <>
struct DtypeOf<double> {
    static constexpr Dtype value = float64;
};
template <>
struct DtypeOf<std::complex<float>> {
    static constexpr Dtype value = complex64;
};

// The dtype stored as the C++ type T (e.g. dtype_of<float>() == float32).
template <typename T>
constexpr Dtype dtype_of() {
    return DtypeOf<T>::value;
}

}  // namespace tensor
