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

#include "tensor/quantized/detail/TileSums.hpp"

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

// The four vectors of values of the block of packed words at `words`: codes in the order of the
// prepared x (vectors 0 and 1 the even and odd codes of the first half block, 2 and 3 of the second).
HWY_INLINE void BlockValues(const uint32_t* words, VF (&v)[4]) {
    const DF df;
    const hn::Repartition<int16_t, DF> d16;
    const hn::Half<decltype(d16)> dh16;
    const hn::Rebind<hwy::float16_t, DF> dhalf;
    const auto keep = hn::Set(d16, static_cast<int16_t>(0xBF80));  // sign, exponent, mantissa
    const auto pairs = hn::LoadU(d16, reinterpret_cast<const int16_t*>(words));
    const auto odd = hn::And(hn::ShiftRight<1>(pairs), keep);
    const auto even = hn::And(hn::ShiftRight<1>(hn::ShiftLeft<8>(pairs)), keep);
    v[0] = hn::PromoteTo(df, hn::BitCast(dhalf, hn::LowerHalf(dh16, even)));
    v[1] = hn::PromoteTo(df, hn::BitCast(dhalf, hn::LowerHalf(dh16, odd)));
    v[2] = hn::PromoteTo(df, hn::BitCast(dhalf, hn::UpperHalf(dh16, even)));
    v[3] = hn::PromoteTo(df, hn::BitCast(dhalf, hn::UpperHalf(dh16, odd)));
}

// The scaled half-block dot products of one block's values against one x row's block, added
// to `total`: the arithmetic every path of these rows shares, so that all give the same bits.
HWY_INLINE VF AddBlock(const VF (&v)[4], const VF (&x)[4], const VF first, const VF second, const VF total) {
    const VF low = hn::MulAdd(v[1], x[1], hn::Mul(v[0], x[0]));
    const VF high = hn::MulAdd(v[3], x[3], hn::Mul(v[2], x[2]));
    return hn::MulAdd(high, second, hn::MulAdd(low, first, total));
}

// The groups of the two half blocks of block `b`.
HWY_INLINE int64_t FirstGroup(int64_t b, int64_t lanes) { return b * kCodesPerWord * lanes / kGroupSize; }
HWY_INLINE int64_t SecondGroup(int64_t b, int64_t lanes) {
    return (b * kCodesPerWord * lanes + 2 * lanes) / kGroupSize;
}

// Adds to vector r * MT + m of `sums` the scaled half-block dot products over blocks [begin, end), for R
// weight rows against MT prepared x rows; arguments as for words::DotRows (scales need no padding
// here).
template <int R, int MT>
HWY_NOINLINE void DotRows(const uint32_t* const* rows, const float* const* scales, const float* const* xs,
                          int64_t begin, int64_t end, int64_t ahead, float* sums) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t blockBytes = lanes * 4;
    const int64_t blockCodes = kCodesPerWord * lanes;

    VF total[R][MT];
    tile::LoadSums(sums, total);
    for (int64_t b = begin; b < end; ++b) {
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const auto* next = reinterpret_cast<const uint8_t*>(rows[r] + b * lanes) + ahead;
            for (int64_t line = 0; line < blockBytes; line += 64) hwy::Prefetch(next + line);
        }
        VF x[MT][4];
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) {
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) x[m][v] = hn::LoadU(df, xs[m] + b * blockCodes + v * lanes);
        }
        const int64_t firstGroup = FirstGroup(b, lanes);
        const int64_t secondGroup = SecondGroup(b, lanes);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            VF v[4];
            BlockValues(rows[r] + b * lanes, v);
            const VF first = hn::Set(df, scales[r][firstGroup]);
            const VF second = hn::Set(df, scales[r][secondGroup]);
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) total[r][m] = AddBlock(v, x[m], first, second, total[r][m]);
        }
    }
    tile::StoreSums(total, sums);
}

// The values of blocks [begin, end) of a row, block after block from `out` (4L floats each).
inline void DecodeBlocks(const uint32_t* row, int64_t begin, int64_t end, float* out) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    for (int64_t b = begin; b < end; ++b, out += 4 * lanes) {
        VF v[4];
        BlockValues(row + b * lanes, v);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) hn::Store(v[k], df, out + k * lanes);
    }
}

// DotRows over values DecodeBlocks has decoded: `values[r]` holds row r's blocks from `begin`.
// The same multiply-adds in the same order, so the same sums. `sums` holds the totals of the
// blocks before `begin`, and is not read at block 0 (the totals start at +0, as from zeroed sums). Each row's values are taken into
// registers once per block and every x row's are read from memory by its multiply-adds, which
// leaves the 2 x 4 tile's sums room in AVX2's 16 registers.
template <int R, int MT>
HWY_NOINLINE void DecodedDotRows(const float* const* values, const float* const* scales, const float* const* xs,
                                 int64_t begin, int64_t end, float* sums) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t blockCodes = kCodesPerWord * lanes;
    VF total[R][MT];
    if (begin == 0) {
        tile::ZeroSums(total);
    } else {
        tile::LoadSums(sums, total);
    }
    for (int64_t b = begin; b < end; ++b) {
        const int64_t firstGroup = FirstGroup(b, lanes);
        const int64_t secondGroup = SecondGroup(b, lanes);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            VF v[4];
            const float* block = values[r] + (b - begin) * blockCodes;
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) v[k] = hn::Load(df, block + k * lanes);
            const VF first = hn::Set(df, scales[r][firstGroup]);
            const VF second = hn::Set(df, scales[r][secondGroup]);
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) {
                VF x[4];
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) x[k] = hn::LoadU(df, xs[m] + b * blockCodes + k * lanes);
                total[r][m] = AddBlock(v, x, first, second, total[r][m]);
            }
        }
    }
    tile::StoreSums(total, sums);
}

// x row `src` of `columns` values (whole blocks) in the block layout above.
inline void ArrangeRow(const float* src, int64_t columns, float* dst) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t blockCodes = kCodesPerWord * lanes;
    // Each half of a block: vector 2 half + 1 holds its odd values and 2 half its even ones, in order.
    for (int64_t base = 0; base < columns; base += blockCodes) {
        for (int64_t half = 0; half < 2; ++half) {
            const float* from = src + base + half * 2 * lanes;
            const VF low = hn::LoadU(df, from);
            const VF high = hn::LoadU(df, from + lanes);
            hn::StoreU(hn::ConcatEven(df, high, low), df, dst + base + (2 * half) * lanes);
            hn::StoreU(hn::ConcatOdd(df, high, low), df, dst + base + (2 * half + 1) * lanes);
        }
    }
}

}  // namespace e4m3
}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
