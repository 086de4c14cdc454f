// Per-instruction-set part of the quantized products (included once per target by
// the units of the quantized product): packed codes decoded to float32 vectors in chunks of 2L
// codes (L float lanes), and scales or biases converted to float32.

#if defined(CORVANE_TENSOR_QUANTIZED_CHUNK_DECODE) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_CHUNK_DECODE
#undef CORVANE_TENSOR_QUANTIZED_CHUNK_DECODE
#else
#define CORVANE_TENSOR_QUANTIZED_CHUNK_DECODE
#endif

#include <cstdint>

#include <hwy/highway.h>

#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;

// Bytes of four-lane-per-byte loads (L bytes promoted to L uint32 lanes).
HWY_INLINE VU LoadBytesAsLanes(const uint8_t* p) {
    const DU du;
    const hn::Rebind<uint8_t, DU> d8;
    return hn::PromoteTo(du, hn::LoadU(d8, p));
}

HWY_INLINE VF LanesToFloat(VU v) {
    const DF df;
    const DI di;
    return hn::ConvertTo(df, hn::BitCast(di, v));
}

// Affine codes of 4 bits: a chunk is L bytes (2L codes).
struct Affine4 {
    static constexpr bool kFourBit = true;
    static HWY_INLINE void Decode(const uint8_t* p, VF& even, VF& odd) {
        const DU du;
        const VU bytes = LoadBytesAsLanes(p);
        even = LanesToFloat(hn::And(bytes, hn::Set(du, 15u)));
        odd = LanesToFloat(hn::ShiftRight<4>(bytes));
    }
};

// Affine codes of 8 bits: a chunk is 2L bytes in natural order.
struct Affine8 {
    static constexpr bool kFourBit = false;
    static HWY_INLINE void Decode(const uint8_t* p, VF& first, VF& second) {
        const DF df;
        first = LanesToFloat(LoadBytesAsLanes(p));
        second = LanesToFloat(LoadBytesAsLanes(p + hn::Lanes(df)));
    }
};

// E2M1 nibbles map through a 16-byte table to twice their value as int8 (the halving is
// folded into the scales), then widen and convert like affine codes.
alignas(16) constexpr int8_t kTwiceE2M1[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

struct Mxfp4 {
    static constexpr bool kFourBit = true;
    static HWY_INLINE void Decode(const uint8_t* p, VF& even, VF& odd) {
        const DF df;
        const DI di;
        const hn::Rebind<uint8_t, DF> d8;
        const hn::Rebind<int8_t, DF> di8;
        const hn::Full128<int8_t> dtable;
        const auto table = hn::Load(dtable, kTwiceE2M1);
        const auto bytes = hn::LoadU(d8, p);
        const auto low = hn::And(bytes, hn::Set(d8, uint8_t{15}));
        const auto high = hn::ShiftRight<4>(bytes);
        even = hn::ConvertTo(
            df,
            hn::PromoteTo(di, hn::BitCast(di8, hn::TableLookupBytes(hn::BitCast(hn::Full128<uint8_t>(), table), low))));
        odd = hn::ConvertTo(
            df, hn::PromoteTo(
                    di, hn::BitCast(di8, hn::TableLookupBytes(hn::BitCast(hn::Full128<uint8_t>(), table), high))));
    }
};

// E4M3 bytes become float16 bit patterns (sign, then the 4 exponent and 3 mantissa bits
// shifted so the exponent fills the low bits of the half's exponent); the half value is
// the E4M3 value times 2^-8, exactly, subnormals included. x is prepared times 2^8.
struct Mxfp8 {
    static constexpr bool kFourBit = false;
    static HWY_INLINE void Decode(const uint8_t* p, VF& first, VF& second) {
        const DF df;
        const hn::Repartition<uint16_t, DF> d16;
        const hn::RebindToSigned<decltype(d16)> di16;
        const hn::Rebind<uint8_t, decltype(d16)> d8;
        const hn::Half<decltype(d16)> dh16;
        const hn::Rebind<hwy::float16_t, DF> dhalf;
        const auto bytes = hn::PromoteTo(d16, hn::LoadU(d8, p));
        const auto shifted = hn::ShiftRight<1>(hn::BitCast(di16, hn::ShiftLeft<8>(bytes)));
        const auto halves = hn::And(hn::BitCast(d16, shifted), hn::Set(d16, uint16_t{0xBFFF}));
        first = hn::PromoteTo(df, hn::BitCast(dhalf, hn::LowerHalf(dh16, halves)));
        second = hn::PromoteTo(df, hn::BitCast(dhalf, hn::UpperHalf(dh16, halves)));
    }
};

// Bytes per chunk of 2L codes.
template <class Format>
HWY_INLINE size_t ChunkBytes() {
    const DF df;
    return Format::kFourBit ? hn::Lanes(df) : 2 * hn::Lanes(df);
}

// `n` scale or bias values starting at element `offset`, as float32 (times `factor`, a
// power of two, which keeps the values exact).
inline void ScalesToFloat(const void* data, KernelScalar type, int64_t offset, int64_t n, float factor, float* out) {
    const DF df;
    const DU du;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const VF scale = hn::Set(df, factor);
    int64_t i = 0;
    switch (type) {
        case KernelScalar::float32:
            for (; i + lanes <= n; i += lanes) {
                hn::StoreU(hn::Mul(hn::LoadU(df, static_cast<const float*>(data) + offset + i), scale), df, out + i);
            }
            break;
        case KernelScalar::bfloat16: {
            const hn::Rebind<uint16_t, DF> d16;
            const auto* p = static_cast<const uint16_t*>(data) + offset;
            for (; i + lanes <= n; i += lanes) {
                const VU bits = hn::ShiftLeft<16>(hn::PromoteTo(du, hn::LoadU(d16, p + i)));
                hn::StoreU(hn::Mul(hn::BitCast(df, bits), scale), df, out + i);
            }
            break;
        }
        case KernelScalar::float16: {
            const hn::Rebind<hwy::float16_t, DF> dhalf;
            const auto* p = reinterpret_cast<const hwy::float16_t*>(static_cast<const uint16_t*>(data) + offset);
            for (; i + lanes <= n; i += lanes) {
                hn::StoreU(hn::Mul(hn::PromoteTo(df, hn::LoadU(dhalf, p + i)), scale), df, out + i);
            }
            break;
        }
        case KernelScalar::uint8: {
            // E8M0 byte s is the float32 exponent field; s = 0 (2^-127) is the one subnormal.
            const hn::Rebind<uint8_t, DF> d8;
            const auto* p = static_cast<const uint8_t*>(data) + offset;
            const VF smallest = hn::Set(df, decodeE8M0(0));
            for (; i + lanes <= n; i += lanes) {
                const VU s = hn::PromoteTo(du, hn::LoadU(d8, p + i));
                const VF value = hn::IfThenElse(hn::RebindMask(df, hn::Eq(s, hn::Zero(du))), smallest,
                                                hn::BitCast(df, hn::ShiftLeft<23>(s)));
                hn::StoreU(hn::Mul(value, scale), df, out + i);
            }
            break;
        }
    }
    for (; i < n; ++i) out[i] = loadScalar(data, type, offset + i) * factor;
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard
