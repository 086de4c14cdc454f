// Per-instruction-set part of the quantized product (included once per target by the units that
// hold its kernels): a register tile's R x MT running sums set to zero, and taken from and put
// back to memory (vector r * MT + m, aligned), where a row cut into ranges carries them; and a
// vector held in a register.

#if defined(CORVANE_TENSOR_QUANTIZED_TILE_SUMS) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_TILE_SUMS
#undef CORVANE_TENSOR_QUANTIZED_TILE_SUMS
#else
#define CORVANE_TENSOR_QUANTIZED_TILE_SUMS
#endif

#include <cstddef>

#include <hwy/highway.h>

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {
namespace tile {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

template <int R, int MT>
HWY_INLINE void ZeroSums(VF (&sums)[R][MT]) {
    const DF df;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int m = 0; m < MT; ++m) sums[r][m] = hn::Zero(df);
    }
}

template <int R, int MT>
HWY_INLINE void LoadSums(const float* sums, VF (&total)[R][MT]) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int m = 0; m < MT; ++m) total[r][m] = hn::Load(df, sums + (r * MT + m) * lanes);
    }
}

template <int R, int MT>
HWY_INLINE void StoreSums(const VF (&total)[R][MT], float* sums) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int m = 0; m < MT; ++m) hn::Store(total[r][m], df, sums + (r * MT + m) * lanes);
    }
}

// `v` as it is, held in a register: a loaded vector several multiply-adds read is then loaded
// once, instead of once in each of them as a memory operand.
HWY_INLINE VF InRegister(VF v) {
#if HWY_ARCH_X86
    asm("" : "+v"(v.raw));
#endif
    return v;
}

}  // namespace tile
}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
