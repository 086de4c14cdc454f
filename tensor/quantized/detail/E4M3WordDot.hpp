// Per-instruction-set part of the quantized product (included once per target by the units
// that read these rows): dot products of E4M3 weight rows read as 16-bit pairs of codes.
// A block is L packed words (4L codes). Each 16-bit half of a word holds two codes; moving
// a code's byte to the top of its half and shifting right by one (arithmetically) gives
// the half-precision number that equals the E4M3 value times 2^-8, subnormals included,
// once the duplicated sign bit is cleared. x is prepared times 2^8 and in the matching
// order: per block, vectors 0 and 1 hold the even and odd codes of the first 2L codes
// (lane k: code 4(k/2) + 2(k%2) and the one after), vectors 2 and 3 those of the last 2L.
// Each half block lies inside one group of 32 codes.

#if defined(CORVANE_TENSOR_QUANTIZED_E4M3_WORD_DOT) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_E4M3_WORD_DOT
#undef CORVANE_TENSOR_QUANTIZED_E4M3_WORD_DOT
#else
#define CORVANE_TENSOR_QUANTIZED_E4M3_WORD_DOT
#endif

#include <cstdint>

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {
namespace e4m3 {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

constexpr int kCodesPerWord = 4;
constexpr int kGroupSize = 32;

// Whether a row of `columns` codes is made of whole blocks whose halves fit in a group.
inline bool Applies(int64_t columns) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    return 2 * lanes <= kGroupSize && columns % (kCodesPerWord * lanes) == 0;
}

// Adds to vector r * MT + m of `sums` the scaled half-block dot products over blocks [begin, end), for R
// weight rows against MT prepared x rows; arguments as for words::DotRows (scales need no padding
// here).
template <int R, int MT>
HWY_NOINLINE void DotRows(const uint32_t* const* rows, const float* const* scales, const float* const* xs,
                          int64_t begin, int64_t end, int64_t ahead, float* sums) {
    const DF df;
    const hn::Repartition<int16_t, DF> d16;
    const hn::Half<decltype(d16)> dh16;
    const hn::Rebind<hwy::float16_t, DF> dhalf;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t blockBytes = lanes * 4;
    const int64_t blockCodes = kCodesPerWord * lanes;
    const auto keep = hn::Set(d16, static_cast<int16_t>(0xBF80));  // sign, exponent, mantissa

    VF total[R][MT];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) total[r][m] = hn::Load(df, sums + (r * MT + m) * lanes);
    }
    for (int64_t b = begin; b < end; ++b) {
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const auto* next = reinterpret_cast<const uint8_t*>(rows[r] + b * lanes) + ahead;
            for (int64_t line = 0; line < blockBytes; line += 64) hwy::Prefetch(next + line);
        }
        VF x[4][MT];
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) {
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) x[v][m] = hn::LoadU(df, xs[m] + b * blockCodes + v * lanes);
        }
        const int64_t firstGroup = b * blockCodes / kGroupSize;
        const int64_t secondGroup = (b * blockCodes + 2 * lanes) / kGroupSize;
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const auto pairs = hn::LoadU(d16, reinterpret_cast<const int16_t*>(rows[r] + b * lanes));
            const auto odd = hn::And(hn::ShiftRight<1>(pairs), keep);
            const auto even = hn::And(hn::ShiftRight<1>(hn::ShiftLeft<8>(pairs)), keep);
            const VF v0 = hn::PromoteTo(df, hn::BitCast(dhalf, hn::LowerHalf(dh16, even)));
            const VF v1 = hn::PromoteTo(df, hn::BitCast(dhalf, hn::LowerHalf(dh16, odd)));
            const VF v2 = hn::PromoteTo(df, hn::BitCast(dhalf, hn::UpperHalf(dh16, even)));
            const VF v3 = hn::PromoteTo(df, hn::BitCast(dhalf, hn::UpperHalf(dh16, odd)));
            const VF first = hn::Set(df, scales[r][firstGroup]);
            const VF second = hn::Set(df, scales[r][secondGroup]);
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) {
                const VF low = hn::MulAdd(v1, x[1][m], hn::Mul(v0, x[0][m]));
                const VF high = hn::MulAdd(v3, x[3][m], hn::Mul(v2, x[2][m]));
                total[r][m] = hn::MulAdd(high, second, hn::MulAdd(low, first, total[r][m]));
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) hn::Store(total[r][m], df, sums + (r * MT + m) * lanes);
    }
}

// x row `src` of `columns` values (whole blocks) in the block layout above.
inline void ArrangeRow(const float* src, int64_t columns, float* dst) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t blockCodes = kCodesPerWord * lanes;
    for (int64_t base = 0; base < columns; base += blockCodes) {
        for (int64_t half = 0; half < 2; ++half) {
            for (int64_t k = 0; k < lanes; ++k) {
                const int64_t code = base + half * 2 * lanes + 4 * (k / 2) + 2 * (k % 2);
                dst[base + (2 * half) * lanes + k] = src[code];
                dst[base + (2 * half + 1) * lanes + k] = src[code + 1];
            }
        }
    }
}

}  // namespace e4m3
}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
