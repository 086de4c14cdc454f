// Per-instruction-set part of the quantized product (included once per target by the units
// that read these rows): dot products of 2- and 4-bit weight rows read a whole packed word
// per vector lane. With C codes per word, lane l of a block of L words holds codes
// Cl .. Cl+C-1 of the block; shifting every lane by j bits-widths brings code Cl+j to the
// bottom of each lane, so one block gives C vectors of codes with no byte widening. x is
// prepared to match: vector j of a block holds x[Cl + j] in lane l. The codes of one word
// never straddle a group, so each lane stays within one group for the whole block and the
// group scales are applied per lane.

#if defined(CORVANE_TENSOR_QUANTIZED_PACKED_WORD_DOT) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_PACKED_WORD_DOT
#undef CORVANE_TENSOR_QUANTIZED_PACKED_WORD_DOT
#else
#define CORVANE_TENSOR_QUANTIZED_PACKED_WORD_DOT
#endif

#include <cstdint>
#include <utility>

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "tensor/quantized/detail/TileSums.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {
namespace words {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;

// The bits of `a` and `b` anded as float vectors, which is the integer and of their bits: on AVX2
// machines (Zen 3 measured) a vector of codes masked so before its conversion runs faster than one
// masked by the integer and, as a float and issues where the integer one would wait.
HWY_INLINE VU FloatAnd(VU a, VU b) {
    const DF df;
    return hn::BitCast(DU(), hn::And(hn::BitCast(df, a), hn::BitCast(df, b)));
}

// Value of a code looked up by the low four bits of each lane (the code and, for codes
// narrower than four bits, bits of the next code, which the table ignores).
#if HWY_TARGET == HWY_AVX3
HWY_INLINE VF LookupLowBits(const VF table, VU lanes) {
    return VF{_mm512_permutexvar_ps(lanes.raw, table.raw)};  // uses the low 4 bits only
}
#endif

// Affine codes of kBits (2 or 4) bits: the code itself as a float, or without AVX-512's lookup
// the code where it lies in its word, masked and converted (the code times 2^(kBits j) for code j
// of a word but the last, which a shift alone brings down): x is prepared times 2^-(kBits j) to
// match (kPlacedX, ArrangeRow), so each product of a code and an x value keeps its value, and a
// code costs two instructions rather than three.
template <int kBits>
struct AffineCodes {
    static constexpr bool kAvailable = true;
    // A code is one or two instructions away from its word: measured on AVX2, decoding slices
    // once for many x rows costs more than it saves.
    static constexpr bool kDecodedOnce = false;
    static constexpr int kCodesPerWord = 32 / kBits;
    static constexpr uint32_t kMask = (1u << kBits) - 1u;
    static constexpr bool kPlacedX = HWY_TARGET != HWY_AVX3;
    alignas(64) static constexpr float kValues[16] = {
        0 & kMask, 1 & kMask, 2 & kMask,  3 & kMask,  4 & kMask,  5 & kMask,  6 & kMask,  7 & kMask,
        8 & kMask, 9 & kMask, 10 & kMask, 11 & kMask, 12 & kMask, 13 & kMask, 14 & kMask, 15 & kMask};
    static constexpr int kMostRows = 4;
    static constexpr float kXScale = 1.0f;
    using Unpacked = VU;
    static HWY_INLINE VU Unpack(VU words) { return words; }
    template <int J>
    static HWY_INLINE VF Code(VU words, [[maybe_unused]] const VF table) {
#if HWY_TARGET == HWY_AVX3
        return LookupLowBits(table, hn::ShiftRight<kBits * J>(words));
#else
        const DF df;
        const DI di;
        // Below bit 31, so the masked word converts as a positive int32.
        if constexpr (J == kCodesPerWord - 1)
            return hn::ConvertTo(df, hn::BitCast(di, hn::ShiftRight<kBits * J>(words)));
        return hn::ConvertTo(df, hn::BitCast(di, FloatAnd(words, hn::Set(DU(), kMask << (kBits * J)))));
#endif
    }
};

// E2M1 codes: bit 3 is the sign, bits 0-2 index the magnitudes.
struct E2M1Codes {
    // The magnitude table needs eight lanes; narrower vectors use the chunked kernel.
    static constexpr bool kAvailable = HWY_MAX_BYTES >= 32;
    // Without AVX-512's sixteen-entry lookup a code takes several instructions: over many x rows,
    // slices are decoded once for all of them.
    static constexpr bool kDecodedOnce = HWY_TARGET != HWY_AVX3;
    static constexpr int kCodesPerWord = 8;
    alignas(64) static constexpr float kValues[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                                      -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
#if HWY_TARGET == HWY_AVX2
    // AVX2 looks codes up sixteen bytes at a time: each byte of a block's words is split into its
    // two codes, and a byte shuffle turns every code into twice its value as a signed byte
    // (kDoubled). Code j of a lane is then the byte of its code moved to the top of the lane and
    // converted, which gives twice the value times 2^24 (a -0 code gives +0, which no sum can tell
    // from -0: sums start at +0); x is prepared times 2^-25 to match (kXScale), so each product of a
    // code and an x value keeps its value. Two rows at once keep the split bytes in registers.
    static constexpr int kMostRows = 2;
    static constexpr float kXScale = 1.0f / static_cast<float>(1 << 25);
    alignas(16) static constexpr int8_t kDoubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
    // The low codes of every byte (codes 0, 2, 4, 6 of each word, in its bytes 0 to 3) and the high ones
    // (codes 1, 3, 5, 7), each as twice its value.
    struct Unpacked {
        VU low;
        VU high;
    };
    static HWY_INLINE Unpacked Unpack(VU words) {
        const DU du;
        const hn::Repartition<int8_t, DF> d8;
        const auto doubled = hn::LoadDup128(d8, kDoubled);
        const VU nibbles = hn::Set(du, 0x0F0F0F0Fu);
        const auto look = [&](VU indices) {
            return hn::BitCast(du, hn::TableLookupBytes(doubled, hn::BitCast(d8, hn::And(indices, nibbles))));
        };
        return {look(words), look(hn::ShiftRight<4>(words))};
    }
    template <int J>
    static HWY_INLINE VF Code(const Unpacked& unpacked, const VF) {
        const DF df;
        const DU du;
        const DI di;
        constexpr int kByte = J / 2;
        const VU bytes = J % 2 == 0 ? unpacked.low : unpacked.high;
        VU top;
        if constexpr (kByte == 0) {
            top = hn::ShiftLeft<24>(bytes);
        } else if constexpr (kByte == 3) {
            top = FloatAnd(bytes, hn::Set(du, 0xFF000000u));
        } else {
            // Byte kByte of each lane moved to its top, the rest zeroed, in one byte shuffle.
            alignas(32) static constexpr uint8_t kMove[32] = {
                0x80,      0x80,      0x80, kByte, 0x80,       0x80,      0x80, 4 + kByte, 0x80,  0x80,      0x80,
                8 + kByte, 0x80,      0x80, 0x80,  12 + kByte, 0x80,      0x80, 0x80,      kByte, 0x80,      0x80,
                0x80,      4 + kByte, 0x80, 0x80,  0x80,       8 + kByte, 0x80, 0x80,      0x80,  12 + kByte};
            const hn::Repartition<uint8_t, DF> d8;
            top = hn::BitCast(du, hn::TableLookupBytesOr0(hn::BitCast(d8, bytes), hn::Load(d8, kMove)));
        }
        return hn::ConvertTo(df, hn::BitCast(di, top));
    }
#else
    static constexpr int kMostRows = 4;
    static constexpr float kXScale = 1.0f;
    using Unpacked = VU;
    static HWY_INLINE VU Unpack(VU words) { return words; }
    template <int J>
    static HWY_INLINE VF Code(VU words, const VF table) {
        const VU shifted = hn::ShiftRight<4 * J>(words);
#if HWY_TARGET == HWY_AVX3
        return LookupLowBits(table, shifted);
#else
        const DF df;
        const DI di;
        const DU du;
        const VU sign = hn::And(hn::ShiftLeft<28 - 4 * J>(words), hn::Set(du, 0x80000000u));
        const auto index = hn::IndicesFromVec(df, hn::BitCast(di, hn::And(shifted, hn::Set(du, 7u))));
        const VF magnitude = hn::TableLookupLanes(table, index);
        return hn::Xor(magnitude, hn::BitCast(df, sign));
#endif
    }
#endif
};

// Code j of every lane of each row times x vector j of the block, into the even or odd
// accumulators by the parity of j.
template <class Codes, int R, int MT, int J>
HWY_INLINE void AccumulateCode(const typename Codes::Unpacked* words, const float* const* xs, int64_t offset,
                               const VF table, VF (&even)[R][MT], VF (&odd)[R][MT]) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    VF x[MT];
#pragma GCC unroll 8
    for (int m = 0; m < MT; ++m) x[m] = hn::LoadU(df, xs[m] + offset + J * lanes);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const VF code = Codes::template Code<J>(words[r], table);
#pragma GCC unroll 8
        for (int m = 0; m < MT; ++m) {
            if constexpr (J % 2 == 0) {
                even[r][m] = hn::MulAdd(code, x[m], even[r][m]);
            } else {
                odd[r][m] = hn::MulAdd(code, x[m], odd[r][m]);
            }
        }
    }
}

template <class Codes, int R, int MT, int... J>
HWY_INLINE void AccumulateCodes(const typename Codes::Unpacked* words, const float* const* xs, int64_t offset,
                                const VF table, VF (&even)[R][MT], VF (&odd)[R][MT], std::integer_sequence<int, J...>) {
    (AccumulateCode<Codes, R, MT, J>(words, xs, offset, table, even, odd), ...);
}

// Which group of a block each lane's codes lie in, after the block's first group (kept free of
// divisions: a call may cover a single short row).
template <class Codes>
HWY_INLINE auto GroupOfLane(int groupShift) {
    const DF df;
    return hn::IndicesFromVec(
        df, hn::ShiftRightSame(hn::Mul(hn::Iota(DI(), 0), hn::Set(DI(), Codes::kCodesPerWord)), groupShift));
}

// A block's sums folded into the totals: each lane's even and odd sums added, times its group's
// scale (the block's first group `firstGroup` plus the lane's `groupOfLane`). A block of one group
// (`blockGroups`) broadcasts its scale, and one of two groups, whose lanes lie in the two halves,
// joins two broadcasts: a lane permutation costs more.
template <int R, int MT, class Indices>
HWY_INLINE void FoldBlock(const float* const* scales, int64_t firstGroup, const Indices groupOfLane,
                          int64_t blockGroups, const VF (&even)[R][MT], const VF (&odd)[R][MT], VF (&total)[R][MT]) {
    const DF df;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const float* first = scales[r] + firstGroup;
        const VF scale = blockGroups <= 1   ? hn::Set(df, first[0])
                         : blockGroups == 2 ? hn::ConcatUpperLower(df, hn::Set(df, first[1]), hn::Set(df, first[0]))
                                            : hn::TableLookupLanes(hn::LoadU(df, first), groupOfLane);
#pragma GCC unroll 8
        for (int m = 0; m < MT; ++m) total[r][m] = hn::MulAdd(hn::Add(even[r][m], odd[r][m]), scale, total[r][m]);
    }
}

// Adds to vector r * MT + m of `sums` (aligned), over blocks [begin, end) of the rows, sum_j x_j * code_j with each
// lane scaled by its group's scale, for R weight rows against MT prepared x rows. `rows[r]` are
// packed words, `scales[r]` the row's group scales as float32 (readable L values past the last
// group), `xs[m]` prepared x rows. Each row is prefetched `ahead` bytes past the block being read,
// as the rows are short streams that hardware prefetchers pick up late. A row cut into ranges of
// blocks gets the sums of the whole row in one call: each lane's sum runs over the blocks in order.
// Rows beyond Codes::kMostRows are computed by calls of their own over the same blocks.
template <class Codes, int R, int MT>
HWY_NOINLINE void DotRows(const uint32_t* const* rows, const float* const* scales, const float* const* xs,
                          int64_t begin, int64_t end, int groupSize, int64_t ahead, float* sums) {
    if constexpr (R > Codes::kMostRows) {
        constexpr int kFirst = Codes::kMostRows;
        const int64_t lanes = static_cast<int64_t>(hn::Lanes(DF()));
        DotRows<Codes, kFirst, MT>(rows, scales, xs, begin, end, groupSize, ahead, sums);
        DotRows<Codes, R - kFirst, MT>(rows + kFirst, scales + kFirst, xs, begin, end, groupSize, ahead,
                                       sums + kFirst * MT * lanes);
        return;
    }
    const DF df;
    const DU du;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t blockBytes = lanes * 4;
    const int64_t blockCodes = Codes::kCodesPerWord * lanes;
    const VF table = hn::LoadU(df, Codes::kValues);
    // Both are powers of two.
    const int blockShift = static_cast<int>(hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<uint64_t>(blockCodes)));
    const int groupShift = static_cast<int>(hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<uint64_t>(groupSize)));
    // Lane l covers codes Cl .. Cl+C-1 of the block: group Cl / groupSize after the block's first.
    const auto groupOfLane = GroupOfLane<Codes>(groupShift);
    const int64_t blockGroups = blockCodes >> groupShift;

    VF total[R][MT];
    tile::LoadSums(sums, total);
    for (int64_t b = begin; b < end; ++b) {
        typename Codes::Unpacked words[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) words[r] = Codes::Unpack(hn::LoadU(du, rows[r] + b * lanes));
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const auto* next = reinterpret_cast<const uint8_t*>(rows[r] + b * lanes) + ahead;
            for (int64_t line = 0; line < blockBytes; line += 64) hwy::Prefetch(next + line);
        }
        // Two accumulators per pair shorten the dependency chain of the eight multiply-adds.
        VF even[R][MT];
        VF odd[R][MT];
        tile::ZeroSums(even);
        tile::ZeroSums(odd);
        AccumulateCodes<Codes, R, MT>(words, xs, b * blockCodes, table, even, odd,
                                      std::make_integer_sequence<int, Codes::kCodesPerWord>{});
        FoldBlock(scales, (b << blockShift) >> groupShift, groupOfLane, blockGroups, even, odd, total);
    }
    tile::StoreSums(total, sums);
}

// The code values of blocks [begin, end) of a row as DotRows multiplies them, block after block
// from `out` (vector j of a block: code j of every lane).
template <class Codes>
HWY_NOINLINE void DecodeBlocks(const uint32_t* row, int64_t begin, int64_t end, float* out) {
    const DF df;
    const DU du;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const VF table = hn::LoadU(df, Codes::kValues);
    for (int64_t b = begin; b < end; ++b, out += Codes::kCodesPerWord * lanes) {
        const typename Codes::Unpacked words = Codes::Unpack(hn::LoadU(du, row + b * lanes));
        [&]<int... J>(std::integer_sequence<int, J...>) {
            (hn::Store(Codes::template Code<J>(words, table), df, out + J * lanes), ...);
        }
        (std::make_integer_sequence<int, Codes::kCodesPerWord>{});
    }
}

// DotRows over values DecodeBlocks has decoded: `values[r]` holds row r's blocks from `begin`.
// Every sum takes the same multiply-adds in the same order, so the same bits. A row's code
// vector is taken into a register once for all MT x rows, whose values the multiply-adds read
// from memory. `sums` holds the totals of the blocks before `begin`, and is not read at block 0,
// before which there are none: the totals start at +0 there as they would from zeroed sums.
template <class Codes, int R, int MT>
HWY_NOINLINE void DecodedDotRows(const float* const* values, const float* const* scales, const float* const* xs,
                                 int64_t begin, int64_t end, int groupSize, float* sums) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    constexpr int kCodes = Codes::kCodesPerWord;
    const int64_t blockCodes = kCodes * lanes;
    const int blockShift = static_cast<int>(hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<uint64_t>(blockCodes)));
    const int groupShift = static_cast<int>(hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<uint64_t>(groupSize)));
    const auto groupOfLane = GroupOfLane<Codes>(groupShift);
    const int64_t blockGroups = blockCodes >> groupShift;
    VF total[R][MT];
    if (begin == 0) {
        tile::ZeroSums(total);
    } else {
        tile::LoadSums(sums, total);
    }
    for (int64_t b = begin; b < end; ++b) {
        VF even[R][MT];
        VF odd[R][MT];
        tile::ZeroSums(even);
        tile::ZeroSums(odd);
        const int64_t offset = b * blockCodes;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const float* block = values[r] + (b - begin) * blockCodes;
#pragma GCC unroll 16
            for (int j = 0; j < kCodes; j += 2) {
                const VF evenCode = hn::Load(df, block + j * lanes);
#pragma GCC unroll 8
                for (int m = 0; m < MT; ++m) {
                    even[r][m] = hn::MulAdd(evenCode, hn::LoadU(df, xs[m] + offset + j * lanes), even[r][m]);
                }
                const VF oddCode = hn::Load(df, block + (j + 1) * lanes);
#pragma GCC unroll 8
                for (int m = 0; m < MT; ++m) {
                    odd[r][m] = hn::MulAdd(oddCode, hn::LoadU(df, xs[m] + offset + (j + 1) * lanes), odd[r][m]);
                }
            }
        }
        FoldBlock(scales, (b << blockShift) >> groupShift, groupOfLane, blockGroups, even, odd, total);
    }
    tile::StoreSums(total, sums);
}

// DotRows as a kernel of RowTiles.hpp's ComputeRows: rows of `units` blocks of `unitCodes` codes,
// kWide weight rows against its x tile; over many x rows, where the codes say it pays, slices of
// the rows are decoded once (DecodeBlocks) for every x tile.
template <class Codes, int kWide>
struct WordRowKernel {
    static constexpr int kWideRows = kWide;
    static constexpr bool kDecodesSlices = Codes::kDecodedOnce;
    int64_t units;
    int64_t unitCodes;
    int groupSize;
    void Decode(const uint32_t* row, int64_t begin, int64_t end, float* out) const {
        DecodeBlocks<Codes>(row, begin, end, out);
    }
    template <int R, int MT, class Scales>
    void DecodedDot(const float* const* values, const Scales* scales, const float* const* xs, int64_t begin,
                    int64_t end, float* sums) const {
        const float* rowScales[R];
        for (int r = 0; r < R; ++r) rowScales[r] = scales[r].scales;
        DecodedDotRows<Codes, R, MT>(values, rowScales, xs, begin, end, groupSize, sums);
    }
    template <int R, int MT, class Rows>
    void Dot(const Rows& rows, int first, const float* const* xs, int64_t begin, int64_t end, int64_t ahead,
             float* sums) const {
        DotRows<Codes, R, MT>(rows.words + first, rows.scaleValues + first, xs, begin, end, groupSize, ahead, sums);
    }
};

// x row `src` of `columns` values (a multiple of the block) in the block layout above,
// for `codesPerWord` codes per word; with `placedBits`, for codes of that many bits read where they
// lie (AffineCodes::kPlacedX): vector j of a block but the last times 2^-(placedBits j), a power
// of two, which keeps every value of x that is not within 2^28 of float32's smallest normal; every
// value also times `scale` (the codes' kXScale, a power of two as well).
inline void ArrangeRow(const float* src, int64_t columns, int64_t codesPerWord, float* dst, int placedBits = 0,
                       float scale = 1.0f) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t blockCodes = codesPerWord * lanes;
    float factors[32];
    for (int64_t j = 0; j < codesPerWord; ++j) {
        const bool placed = placedBits != 0 && j < codesPerWord - 1;
        factors[j] = (placed ? 1.0f / static_cast<float>(uint32_t{1} << (placedBits * j)) : 1.0f) * scale;
    }
    // Vector j of a block gathers every codesPerWord-th value from value j.
    const hn::Vec<DI> index = hn::Mul(hn::Iota(DI(), 0), hn::Set(DI(), static_cast<int32_t>(codesPerWord)));
    for (int64_t base = 0; base < columns; base += blockCodes) {
        for (int64_t j = 0; j < codesPerWord; ++j) {
            const VF values = hn::GatherIndex(df, src + base + j, index);
            hn::StoreU(hn::Mul(values, hn::Set(df, factors[j])), df, dst + base + j * lanes);
        }
    }
}

}  // namespace words
}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
