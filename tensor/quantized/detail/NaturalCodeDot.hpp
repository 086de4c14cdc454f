// Per-instruction-set part of the quantized product (included once per target by
// NaturalCodeRows.cpp): dot products of affine rows of any width read with consecutive codes in
// consecutive lanes, as the codes lie in memory, so x needs no rearranging. A vector of L codes
// (L >= 8) covers L * BITS / 8 whole bytes: the 16 bytes from its first one are loaded into every
// 128-bit block, each 32-bit lane picks the four bytes holding its code with one byte shuffle and
// shifts the code to the bottom. The product's own loops skip the shift: each lane masks its code
// where it lies in the window, which gives the code times 2^s (s < 8, the lane's bit offset), and x
// is prepared times 2^-s to match (PlaceRow), so each product of a code and an x value is exactly
// the one of the code itself. Per group the kernel accumulates sum(x * code) lane-wise and folds
// it into the running total with one multiply-add by the scale: the order of a group buffer decoded
// in memory and read a vector at a time, which is what narrower vectors (NEON) still do.

#if defined(CORVANE_TENSOR_QUANTIZED_NATURAL_CODE_DOT) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_NATURAL_CODE_DOT
#undef CORVANE_TENSOR_QUANTIZED_NATURAL_CODE_DOT
#else
#define CORVANE_TENSOR_QUANTIZED_NATURAL_CODE_DOT
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "tensor/quantized/detail/RowTiles.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {
namespace natural {

#if HWY_MAX_BYTES >= 32

// Lane l of a vector of codes takes the 32-bit window from byte l * BITS / 8 of the vector's
// first byte and shifts it right by (l * BITS) % 8; `index` holds the byte shuffle.
template <int BITS>
struct CodeLanes {
    // Codes of at most three bits are looked up as floats by the low bits of their lane, which a
    // lane permutation reads alone (the table repeats every 2^BITS entries); wider codes are masked
    // and converted.
    static constexpr bool kLookedUp = BITS <= 3 && (HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3);
    alignas(64) static constexpr float kValues[16] = {
        0 % (1 << BITS),  1 % (1 << BITS),  2 % (1 << BITS),  3 % (1 << BITS), 4 % (1 << BITS),  5 % (1 << BITS),
        6 % (1 << BITS),  7 % (1 << BITS),  8 % (1 << BITS),  9 % (1 << BITS), 10 % (1 << BITS), 11 % (1 << BITS),
        12 % (1 << BITS), 13 % (1 << BITS), 14 % (1 << BITS), 15 % (1 << BITS)};
    // On AVX2 the eight codes of at most three bits of a vector lie in one 32-bit word, which every
    // lane loads whole (a broadcast load, with no shuffle): lane l masks its code where it lies in
    // that word, the code times 2^(BITS l) (PlacedShift).
    static constexpr bool kWordWindow = HWY_TARGET == HWY_AVX2 && BITS <= 3;
    hn::Vec<hn::Repartition<uint8_t, DF>> index;
    VU shift;
    VU placedMask;  // lane l: the code's bits where they lie in its window
    VF values;
    CodeLanes() {
        const DF df;
        const DU du;
        const hn::Repartition<uint8_t, DF> d8;
        alignas(HWY_MAX_BYTES) uint8_t bytes[HWY_MAX_BYTES];
        alignas(HWY_MAX_BYTES) uint32_t shifts[HWY_MAX_BYTES / 4];
        for (size_t l = 0; l < hn::Lanes(df); ++l) {
            const size_t bit = l * BITS;
            for (size_t k = 0; k < 4; ++k) bytes[4 * l + k] = static_cast<uint8_t>(bit / 8 + k);
            shifts[l] = static_cast<uint32_t>(bit % 8);
        }
        index = hn::Load(d8, bytes);
        shift = hn::Load(du, shifts);
        placedMask =
            hn::Shl(hn::Set(du, (1u << BITS) - 1u), kWordWindow ? hn::Mul(hn::Iota(du, 0), hn::Set(du, BITS)) : shift);
        values = hn::LoadU(df, kValues);
    }
    // The four bytes holding each lane's code, from byte `p`, which must be followed by 16 readable
    // bytes.
    HWY_INLINE VU Window(const uint8_t* p) const {
        const DU du;
        const hn::Repartition<uint8_t, DF> d8;
        return hn::BitCast(du, hn::TableLookupBytes(hn::LoadDup128(d8, p), index));
    }
    // The L codes from byte `p` times 2^s, s each lane's bit offset in its window (PlaceRow's
    // factors undo it): one instruction fewer than Values, as no lane is shifted.
    HWY_INLINE VF PlacedValues(const uint8_t* p) const {
        const DF df;
        const DI di;
        if constexpr (kWordWindow) {
            uint32_t word;
            std::memcpy(&word, p, sizeof(word));
            return hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::Set(DU(), word), placedMask)));
        }
        return hn::ConvertTo(df, hn::BitCast(di, hn::And(Window(p), placedMask)));
    }
    // The L codes from byte `p` as floats.
    HWY_INLINE VF Values(const uint8_t* p) const {
        const DF df;
        const DU du;
        const DI di;
        const VU window = Window(p);
#if HWY_TARGET == HWY_AVX2
        if constexpr (kLookedUp) return VF{_mm256_permutevar8x32_ps(values.raw, hn::Shr(window, shift).raw)};
#elif HWY_TARGET == HWY_AVX3
        if constexpr (kLookedUp) return VF{_mm512_permutexvar_ps(hn::Shr(window, shift).raw, values.raw)};
#endif
        return hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::Shr(window, shift), hn::Set(du, (1u << BITS) - 1u))));
    }
    // The L codes from byte `p`.
    HWY_INLINE VU Codes(const uint8_t* p) const {
        const DU du;
        return hn::And(hn::Shr(Window(p), shift), hn::Set(du, (1u << BITS) - 1u));
    }
};

// Where the L codes from byte `at` of a row of `rowBytes` bytes can be loaded: the row itself, or
// for the last vectors of the row a copy in `tail`, so that no load passes the row's end.
HWY_INLINE const uint8_t* ReadableAt(const uint8_t* row, int64_t at, int64_t rowBytes, uint8_t* tail) {
    if (HWY_LIKELY(at + 16 <= rowBytes)) return row + at;
    std::memset(tail, 0, 16);
    std::memcpy(tail, row + at, static_cast<size_t>(rowBytes - at));
    return tail;
}

template <int BITS>
HWY_INLINE VU CodesAt(const CodeLanes<BITS>& lanes, const uint8_t* row, int64_t at, int64_t rowBytes, uint8_t* tail) {
    return lanes.Codes(ReadableAt(row, at, rowBytes, tail));
}

template <int BITS>
HWY_INLINE VF DecodeAt(const CodeLanes<BITS>& lanes, const uint8_t* row, int64_t at, int64_t rowBytes, uint8_t* tail) {
    return lanes.Values(ReadableAt(row, at, rowBytes, tail));
}

template <int BITS>
HWY_INLINE VF PlacedAt(const CodeLanes<BITS>& lanes, const uint8_t* row, int64_t at, int64_t rowBytes, uint8_t* tail) {
    return lanes.PlacedValues(ReadableAt(row, at, rowBytes, tail));
}

// The bit offset of the placed code of lane l (of every eight) in its window: (l * bits) mod 8, or
// l * bits where the window is the vector's whole 32-bit word (CodeLanes::kWordWindow).
inline int PlacedShift(int bits, int l) {
    const bool wordWindow = HWY_TARGET == HWY_AVX2 && bits <= 3;
    return wordWindow ? l * bits : l * bits % 8;
}

// x row `row` of `columns` values prepared for the placed codes of `bits` bits: value i times
// 2^-s, s the bit offset of code i in its window, PlacedShift(bits, i mod 8) (vectors of codes
// start at multiples of eight codes). A power of two (at most 2^-21), so each product keeps its
// value for every x not within 2^21 of float32's smallest normal.
// A vector of lanes at a time (the factors repeat every eight values, and a vector is a whole
// number of eights), the same products as value by value.
inline void PlaceRow(float* row, int64_t columns, int bits) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    HWY_ALIGN float factors[HWY_MAX_BYTES / sizeof(float)];
    for (int64_t l = 0; l < lanes; ++l) {
        factors[l] = 1.0f / static_cast<float>(1 << PlacedShift(bits, static_cast<int>(l % 8)));
    }
    const VF factor = hn::Load(df, factors);
    int64_t i = 0;
    for (; i + lanes <= columns; i += lanes) hn::StoreU(hn::Mul(hn::LoadU(df, row + i), factor), df, row + i);
    for (; i < columns; ++i) row[i] *= factors[i % lanes];
}

// Adds scale_g * sum(x * code) of group g to total[r][m] for R weight rows of `rowBytes` bytes
// against MT x rows in natural order, with the loads checked against the row's end (kChecked) or
// not. Each row is prefetched `ahead` bytes past the group. Always inlined, so that the totals stay
// in registers from group to group.
template <bool kChecked, int BITS, int R, int MT>
HWY_INLINE void AddGroup(const CodeLanes<BITS>& codeLanes, const uint8_t* const* rows, const RowScales* scales,
                         const float* const* xs, int64_t g, int groupSize, int64_t rowBytes, int64_t ahead,
                         uint8_t* tail, VF (&total)[R][MT]) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t vectorBytes = lanes * BITS / 8;
    const int64_t groupBytes = int64_t{groupSize} * BITS / 8;
    VF acc[R][MT];
    ZeroSums(acc);
    const int64_t first = g * groupBytes;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        for (int64_t offset = 0; offset < groupBytes; offset += 64) hwy::Prefetch(rows[r] + first + offset + ahead);
        hwy::Prefetch(rows[r] + first + groupBytes - 1 + ahead);
    }
    const float* x0[MT];
#pragma GCC unroll 4
    for (int m = 0; m < MT; ++m) x0[m] = xs[m] + g * groupSize;
    for (int64_t i = 0, at = first; i < groupSize; i += lanes, at += vectorBytes) {
        VF x[MT];
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) x[m] = hn::LoadU(df, x0[m] + i);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const VF w =
                kChecked ? PlacedAt(codeLanes, rows[r], at, rowBytes, tail) : codeLanes.PlacedValues(rows[r] + at);
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) acc[r][m] = hn::MulAdd(w, x[m], acc[r][m]);
        }
    }
    FoldGroup(acc, scales, g, total);
}

// AddGroup for groups g and g + 1 at once, both away from the row's end: each sum runs over its
// own group in the same order as AddGroup's, but two of them at a time give the multiply-adds
// twice the independent sums to overlap (a single group's sums wait on each other's latency).
// With a group size known when compiled (kGroup, else 0 and `runtimeGroup`), every load of the
// groups is at a fixed offset from its row, with no address arithmetic between them.
template <int BITS, int R, int MT, int kGroup>
HWY_INLINE void AddTwoGroups(const CodeLanes<BITS>& codeLanes, const uint8_t* const* rows, const RowScales* scales,
                             const float* const* xs, int64_t g, int runtimeGroup, int64_t ahead, VF (&total)[R][MT]) {
    const DF df;
    const int groupSize = kGroup != 0 ? kGroup : runtimeGroup;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t vectorBytes = lanes * BITS / 8;
    const int64_t groupBytes = int64_t{groupSize} * BITS / 8;
    VF first[R][MT];
    VF second[R][MT];
    ZeroSums(first);
    ZeroSums(second);
    const int64_t start = g * groupBytes;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        for (int64_t offset = 0; offset < 2 * groupBytes; offset += 64) hwy::Prefetch(rows[r] + start + offset + ahead);
        hwy::Prefetch(rows[r] + start + 2 * groupBytes - 1 + ahead);
    }
    const float* x0[MT];
#pragma GCC unroll 4
    for (int m = 0; m < MT; ++m) x0[m] = xs[m] + g * groupSize;
#pragma GCC unroll 16
    for (int64_t i = 0, at = start; i < groupSize; i += lanes, at += vectorBytes) {
        VF x[MT];
        VF y[MT];
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) {
            x[m] = hn::LoadU(df, x0[m] + i);
            y[m] = hn::LoadU(df, x0[m] + groupSize + i);
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const VF w = codeLanes.PlacedValues(rows[r] + at);
            const VF v = codeLanes.PlacedValues(rows[r] + at + groupBytes);
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) {
                first[r][m] = hn::MulAdd(w, x[m], first[r][m]);
                second[r][m] = hn::MulAdd(v, y[m], second[r][m]);
            }
        }
    }
    FoldGroup(first, scales, g, total);
    FoldGroup(second, scales, g + 1, total);
}

// Adds to vector r * MT + m of `sums`, over groups [begin, end), scale_g * sum(x * code) for R weight rows of
// `rowBytes` bytes (`groups` groups) against MT x rows in natural order. Each row is prefetched
// `ahead` bytes past the group being read. `codesEnd` is where the readable codes end (the last row
// of the matrices): a load of a row's last vectors may run into the rows after it, where its
// bytes past the row are masked off, but never past `codesEnd`.
template <int BITS, int R, int MT>
HWY_NOINLINE void DotRows(const uint32_t* const* rowWords, const RowScales* scales, const float* const* xs,
                          int64_t begin, int64_t end, int64_t groups, int groupSize, int64_t rowBytes, int64_t ahead,
                          const uint8_t* codesEnd, float* sums) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t vectorBytes = lanes * BITS / 8;
    const CodeLanes<BITS> codeLanes;
    alignas(16) uint8_t tail[16];
    const uint8_t* rows[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) rows[r] = reinterpret_cast<const uint8_t*>(rowWords[r]);
    VF total[R][MT];
    LoadSums(sums, total);
    const int64_t groupBytes = int64_t{groupSize} * BITS / 8;
    // Groups whose every vector can be loaded from the rows as they lie (all of them but in the
    // matrices' last row, where the last one or two are loaded from a copy).
    int64_t readable = codesEnd - rows[0];
    for (int r = 1; r < R; ++r) readable = std::min<int64_t>(readable, codesEnd - rows[r]);
    const int64_t directGroups = std::clamp<int64_t>((readable - 16 + vectorBytes) / groupBytes, 0, groups);
    int64_t g = begin;
    const int64_t pairsEnd = std::min(end, directGroups);
    if (groupSize == 64) {
        for (; g + 1 < pairsEnd; g += 2)
            AddTwoGroups<BITS, R, MT, 64>(codeLanes, rows, scales, xs, g, 64, ahead, total);
    }
    for (; g + 1 < pairsEnd; g += 2)
        AddTwoGroups<BITS, R, MT, 0>(codeLanes, rows, scales, xs, g, groupSize, ahead, total);
    for (; g < std::min(end, directGroups); ++g) {
        AddGroup<false>(codeLanes, rows, scales, xs, g, groupSize, rowBytes, ahead, tail, total);
    }
    for (; g < end; ++g) AddGroup<true>(codeLanes, rows, scales, xs, g, groupSize, rowBytes, ahead, tail, total);
    StoreSums(total, sums);
}

// The codes of groups [begin, end) of a row of `rowBytes` bytes (`groups` groups) as the floats
// DotRows multiplies (placed codes), group after group from `out`.
template <int BITS>
HWY_NOINLINE void DecodeGroups(const uint32_t* rowWords, int64_t begin, int64_t end, int64_t groups, int groupSize,
                               int64_t rowBytes, float* out) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t vectorBytes = lanes * BITS / 8;
    const CodeLanes<BITS> codeLanes;
    alignas(16) uint8_t tail[16];
    const auto* row = reinterpret_cast<const uint8_t*>(rowWords);
    const int64_t groupBytes = int64_t{groupSize} * BITS / 8;
    const int64_t directGroups = std::clamp<int64_t>((rowBytes - 16 + vectorBytes) / groupBytes, 0, groups);
    for (int64_t g = begin; g < end; ++g) {
        const bool checked = g >= directGroups;
        for (int64_t i = 0, at = g * groupBytes; i < groupSize; i += lanes, at += vectorBytes, out += lanes) {
            hn::Store(checked ? PlacedAt(codeLanes, row, at, rowBytes, tail) : codeLanes.PlacedValues(row + at), df,
                      out);
        }
    }
}

// DotRows over codes DecodeGroups has decoded: `values[r]` holds row r's groups from `begin`.
// The same multiply-adds in the same order, so the same sums. The running totals stay in `sums`,
// touched once a group, which leaves AVX2's registers to the group's sums and a vector of each x
// row, read once for every weight row. They are not read at group 0, before which there are none
// (the totals start at +0 there, as from zeroed sums).
template <int R, int MT>
HWY_NOINLINE void DecodedDotRows(const float* const* values, const RowScales* scales, const float* const* xs,
                                 int64_t begin, int64_t end, int groupSize, float* sums) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    for (int64_t g = begin; g < end; ++g) {
        VF acc[R][MT];
        ZeroSums(acc);
        const float* x0[MT];
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) x0[m] = xs[m] + g * groupSize;
        const int64_t first = (g - begin) * groupSize;
        for (int64_t i = 0; i < groupSize; i += lanes) {
            VF x[MT];
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m)
                x[m] = R > 1 ? tile::InRegister(hn::LoadU(df, x0[m] + i)) : hn::LoadU(df, x0[m] + i);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                const VF w = hn::Load(df, values[r] + first + i);
#pragma GCC unroll 4
                for (int m = 0; m < MT; ++m) acc[r][m] = hn::MulAdd(w, x[m], acc[r][m]);
            }
        }
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const VF scale = hn::Set(df, scales[r].scales[g]);
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) {
                float* total = sums + (r * MT + m) * lanes;
                const VF before = g == 0 ? hn::Zero(df) : hn::Load(df, total);
                hn::Store(hn::MulAdd(acc[r][m], scale, before), df, total);
            }
        }
    }
}

#else  // narrower vectors: a vector of codes need not start on a byte

// The codes are decoded to themselves here, so x is read as it is.
inline void PlaceRow(float*, int64_t, int) {}

// Each group of each row decoded to float32 in `buffer`, then read a vector at a time.
template <int BITS>
void DecodeGroupCodes(const uint32_t* words, int64_t group, int groupSize, float* out) {
    const uint32_t* unit = words + group * groupSize / 32 * BITS;
    for (int u = 0; u < groupSize / 32; ++u, unit += BITS, out += 32) {
        uint64_t window = 0;
        int available = 0;
        int next = 0;
#pragma GCC unroll 32
        for (int c = 0; c < 32; ++c) {
            if (available < BITS) {
                window |= static_cast<uint64_t>(unit[next++]) << available;
                available += 32;
            }
            out[c] = static_cast<float>(static_cast<uint32_t>(window) & ((1u << BITS) - 1u));
            window >>= BITS;
            available -= BITS;
        }
    }
}

template <int BITS, int R, int MT>
HWY_NOINLINE void DotRows(const uint32_t* const* rows, const RowScales* scales, const float* const* xs, int64_t begin,
                          int64_t end, int groupSize, float* buffer, float* sums) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
    VF total[R][MT];
    LoadSums(sums, total);
    for (int64_t g = begin; g < end; ++g) {
        for (int r = 0; r < R; ++r) DecodeGroupCodes<BITS>(rows[r], g, groupSize, buffer + r * groupSize);
        VF acc[R][MT];
        for (int r = 0; r < R; ++r) {
            for (int m = 0; m < MT; ++m) acc[r][m] = hn::Zero(df);
        }
        for (size_t i = 0; i < static_cast<size_t>(groupSize); i += lanes) {
            for (int r = 0; r < R; ++r) {
                const VF w = hn::LoadU(df, buffer + r * groupSize + i);
                for (int m = 0; m < MT; ++m) {
                    acc[r][m] = hn::MulAdd(w, hn::LoadU(df, xs[m] + g * groupSize + i), acc[r][m]);
                }
            }
        }
        FoldGroup(acc, scales, g, total);
    }
    StoreSums(total, sums);
}

#endif  // HWY_MAX_BYTES >= 32

}  // namespace natural
}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
