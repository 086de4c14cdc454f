/*
 * Turns dtypes into kinds, printed names and export codes, and finds the common dtype of two
 * operands. Promotion settles equal, complex and float64 operands first, then maps both to table
 * indices, reads the result's index from kPromote and maps it back through kByIndex. The table
 * order differs from the enumerator order used for codes, so tableIndex, kByIndex and the rows and
 * columns of kPromote must change together.
 */
#include "tensor/core/Dtype.hpp"

#include <array>

namespace tensor {
namespace {

constexpr int kComputed = 12;  // bool .. float32 plus bfloat16, in table order below

// Table order: b u8 u16 u32 u64 i8 i16 i32 i64 f16 bf16 f32.
int tableIndex(Dtype d) {
    switch (d.val) {
        case Dtype::Val::bool_:
            return 0;
        case Dtype::Val::uint8:
            return 1;
        case Dtype::Val::uint16:
            return 2;
        case Dtype::Val::uint32:
            return 3;
        case Dtype::Val::uint64:
            return 4;
        case Dtype::Val::int8:
            return 5;
        case Dtype::Val::int16:
            return 6;
        case Dtype::Val::int32:
            return 7;
        case Dtype::Val::int64:
            return 8;
        case Dtype::Val::float16:
            return 9;
        case Dtype::Val::bfloat16:
            return 10;
        case Dtype::Val::float32:
            return 11;
        // float64 and complex64 have no row. promote_types settles both before it indexes the
        // table, so -1 never becomes a subscript there.
        default:
            return -1;
    }
}

// Inverse of tableIndex: the dtype at position i must be the one for which tableIndex returns i.
constexpr std::array<Dtype, kComputed> kByIndex = {bool_, uint8, uint16, uint32,  uint64,   int8,
                                                   int16, int32, int64,  float16, bfloat16, float32};

// Promotion table, indices into kByIndex.
constexpr int kPromote[kComputed][kComputed] = {
    //  b  u8 u16 u32 u64 i8 i16 i32 i64 f16 bf16 f32
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},            // b
    {1, 1, 2, 3, 4, 6, 6, 7, 8, 9, 10, 11},            // u8
    {2, 2, 2, 3, 4, 7, 7, 7, 8, 9, 10, 11},            // u16
    {3, 3, 3, 3, 4, 8, 8, 8, 8, 9, 10, 11},            // u32
    {4, 4, 4, 4, 4, 11, 11, 11, 11, 9, 10, 11},        // u64
    {5, 6, 7, 8, 11, 5, 6, 7, 8, 9, 10, 11},           // i8
    {6, 6, 7, 8, 11, 6, 6, 7, 8, 9, 10, 11},           // i16
    {7, 7, 7, 8, 11, 7, 7, 7, 8, 9, 10, 11},           // i32
    {8, 8, 8, 8, 11, 8, 8, 8, 8, 9, 10, 11},           // i64
    {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 11, 11},            // f16
    {10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 10, 11},  // bf16
    {11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11},  // f32
};

}  // namespace

Dtype::Kind kind(Dtype d) {
    if (d == bool_) return Dtype::Kind::boolean;
    if (is_unsigned(d)) return Dtype::Kind::unsigned_integer;
    if (is_signed_integer(d)) return Dtype::Kind::signed_integer;
    if (is_complex(d)) return Dtype::Kind::complex;
    return Dtype::Kind::floating;
}

std::string_view dtype_name(Dtype d) {
    switch (d.val) {
        case Dtype::Val::bool_:
            return "bool";
        case Dtype::Val::uint8:
            return "uint8";
        case Dtype::Val::uint16:
            return "uint16";
        case Dtype::Val::uint32:
            return "uint32";
        case Dtype::Val::uint64:
            return "uint64";
        case Dtype::Val::int8:
            return "int8";
        case Dtype::Val::int16:
            return "int16";
        case Dtype::Val::int32:
            return "int32";
        case Dtype::Val::int64:
            return "int64";
        case Dtype::Val::float16:
            return "float16";
        case Dtype::Val::float32:
            return "float32";
        case Dtype::Val::float64:
            return "float64";
        case Dtype::Val::bfloat16:
            return "bfloat16";
        case Dtype::Val::complex64:
            return "complex64";
    }
    // Reached only when val holds no named enumerator.
    return "unknown";
}

std::ostream& operator<<(std::ostream& os, Dtype d) { return os << dtype_name(d); }

std::optional<Dtype> dtype_from_code(int code) {
    // The position is the code, so this follows Dtype::Val and not the promotion table: float32 is
    // 10 here but 11 there.
    static constexpr std::array<Dtype, 14> kByCode = {bool_, uint8, uint16,  uint32,  uint64,  int8,     int16,
                                                      int32, int64, float16, float32, float64, bfloat16, complex64};
    // The size is cast to int so that a negative code is not compared as a huge unsigned number.
    // Codes 0 to 13 are accepted.
    if (code < 0 || code >= static_cast<int>(kByCode.size())) return std::nullopt;
    return kByCode[static_cast<size_t>(code)];
}

Dtype promote_types(Dtype a, Dtype b) {
    if (a == b) return a;
    // Tested before float64, so complex64 with float64 gives complex64.
    if (is_complex(a) || is_complex(b)) return complex64;
    if (a == float64 || b == float64) return float64;
    // For int8 and uint8, row 5 and column 1 hold 6, which is int16, wide enough for both ranges.
    // No integer type here covers both uint64 and a signed type, so those pairs hold 11, float32.
    return kByIndex[static_cast<size_t>(kPromote[tableIndex(a)][tableIndex(b)])];
}

}  // namespace tensor
