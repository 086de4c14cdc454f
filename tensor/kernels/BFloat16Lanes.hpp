// Per-instruction-set bfloat16 rounding of float32 lanes (included once per target, after
// hwy/highway.h, by the units compiled per instruction set): the same bits as
// tensor::float_to_bfloat_bits and back, lane by lane.

#if defined(CORVANE_TENSOR_KERNELS_BFLOAT16_LANES) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_KERNELS_BFLOAT16_LANES
#undef CORVANE_TENSOR_KERNELS_BFLOAT16_LANES
#else
#define CORVANE_TENSOR_KERNELS_BFLOAT16_LANES
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

// To nearest, ties to even; every NaN the quiet one.
template <class V>
HWY_INLINE V RoundedToBFloat16(V v) {
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::DFromV<V> df;
    const hn::RebindToUnsigned<decltype(df)> du;
    const auto bits = hn::BitCast(du, v);
    const auto nan = hn::Gt(hn::And(bits, hn::Set(du, 0x7FFFFFFFu)), hn::Set(du, 0x7F800000u));
    const auto odd = hn::And(hn::ShiftRight<16>(bits), hn::Set(du, 1u));
    const auto rounded = hn::And(hn::Add(hn::Add(bits, hn::Set(du, 0x7FFFu)), odd), hn::Set(du, 0xFFFF0000u));
    return hn::BitCast(df, hn::IfThenElse(nan, hn::Set(du, 0x7FC00000u), rounded));
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();

#endif
