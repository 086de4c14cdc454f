// Per-instruction-set part of the quantized product (included once per target by the units
// that read these rows): dot products of 3-, 5- and 6-bit affine rows, whose codes cross
// word boundaries. 32 codes of BITS bits fill exactly BITS words (a unit), and a unit never
// straddles a group. A block is L units: lane l works on unit l, so the block's BITS * L
// words are first dealt out so that vector k holds word k of every unit; code c of every
// lane then sits at bit c * BITS of that lane's unit and comes out with a shift (two
// shifts and an or when it crosses into the next word). x is prepared to match, as for
// 32 codes per word in PackedWordDot.hpp: vector c of a block holds x[32l + c] in lane l.
// Written for AVX-512 only; other targets read these rows as natural codes (NaturalCodeDot.hpp).

#if defined(CORVANE_TENSOR_QUANTIZED_BIT_STREAM_DOT) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_BIT_STREAM_DOT
#undef CORVANE_TENSOR_QUANTIZED_BIT_STREAM_DOT
#else
#define CORVANE_TENSOR_QUANTIZED_BIT_STREAM_DOT
#endif

#include <cstdint>
#include <utility>

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#if HWY_TARGET == HWY_AVX3
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {
namespace units {

constexpr int kCodesPerUnit = 32;
constexpr int kLanes = 16;
constexpr int64_t kBlockCodes = int64_t{kCodesPerUnit} * kLanes;

// Whether rows of `columns` codes of `bits` bits are read here.
inline bool Applies(int bits, int64_t columns) {
    return (bits == 3 || bits == 5 || bits == 6) && columns % kBlockCodes == 0;
}

// Which block vector and lane hold word k of unit l, as permutation indices: lane l of
// `index[k]` selects word l * BITS + k among the block's vectors taken two at a time.
template <int BITS>
struct UnitWords {
    __m512i index[BITS];
    UnitWords() {
        for (int k = 0; k < BITS; ++k) {
            alignas(64) int32_t lanes[kLanes];
            for (int l = 0; l < kLanes; ++l) lanes[l] = (l * BITS + k) % (2 * kLanes);
            index[k] = _mm512_load_si512(lanes);
        }
    }
    // Word k of every unit of a block whose words are `block` (BITS vectors).
    template <int K>
    HWY_INLINE __m512i Word(const __m512i* block) const {
        __m512i out = _mm512_setzero_si512();
        // Lane l's word lies in vector (l * BITS + K) / 16; pairs of vectors share one permute.
#pragma GCC unroll 6
        for (int pair = 0; pair < (BITS + 1) / 2; ++pair) {
            __mmask16 take = 0;
            for (int l = 0; l < kLanes; ++l) {
                if ((l * BITS + K) / (2 * kLanes) == pair) take = static_cast<__mmask16>(take | (1u << l));
            }
            const __m512i second = 2 * pair + 1 < BITS ? block[2 * pair + 1] : block[2 * pair];
            out = _mm512_mask_mov_epi32(out, take, _mm512_permutex2var_epi32(block[2 * pair], index[K], second));
        }
        return out;
    }
};

// Code C of every lane as a float, from the unit words.
template <int BITS, int C>
HWY_INLINE __m512 Code(const __m512i* words, const __m512 low, const __m512 high) {
    constexpr int kBit = C * BITS;
    constexpr int kWord = kBit / 32;
    constexpr int kShift = kBit % 32;
    __m512i v = _mm512_srli_epi32(words[kWord], kShift);
    if constexpr (kShift + BITS > 32) {
        v = _mm512_or_si512(v, _mm512_slli_epi32(words[kWord + 1], 32 - kShift));
    }
    if constexpr (BITS == 3) {
        return _mm512_permutexvar_ps(v, low);  // the table ignores the fourth bit
    } else if constexpr (BITS == 5) {
        return _mm512_permutex2var_ps(low, v, high);  // five index bits: the code itself
    } else {
        return _mm512_cvtepi32_ps(_mm512_and_si512(v, _mm512_set1_epi32((1 << BITS) - 1)));
    }
}

template <int BITS, int R, int MT, int... C>
HWY_INLINE void AccumulateUnits(const __m512i (&words)[R][BITS], const float* const* xs, int64_t offset,
                                const __m512 low, const __m512 high, __m512 (&even)[R][MT], __m512 (&odd)[R][MT],
                                std::integer_sequence<int, C...>) {
    const auto one = [&](auto code) {
        constexpr int kC = decltype(code)::value;
        __m512 x[MT];
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) x[m] = _mm512_loadu_ps(xs[m] + offset + kC * kLanes);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512 value = Code<BITS, kC>(words[r], low, high);
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) {
                if constexpr (kC % 2 == 0) {
                    even[r][m] = _mm512_fmadd_ps(value, x[m], even[r][m]);
                } else {
                    odd[r][m] = _mm512_fmadd_ps(value, x[m], odd[r][m]);
                }
            }
        }
    };
    (one(std::integral_constant<int, C>{}), ...);
}

// Adds to vector r * MT + m of `sums`, over blocks [begin, end), sum_c x_c * code_c with each lane
// scaled by its unit's group scale, for R rows against MT prepared x rows; arguments as for
// words::DotRows.
template <int BITS, int R, int MT>
HWY_NOINLINE void DotRows(const uint32_t* const* rows, const float* const* scales, const float* const* xs,
                          int64_t begin, int64_t end, int groupSize, int64_t ahead, float* sums) {
    static const UnitWords<BITS> deal;
    alignas(64) static constexpr float kValues[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    alignas(64) static constexpr float kThreeBit[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
    const __m512 low = _mm512_load_ps(BITS == 3 ? kThreeBit : kValues);
    const __m512 high = _mm512_load_ps(kValues + 16);
    const int groupShift = static_cast<int>(hwy::Num0BitsBelowLS1Bit_Nonzero64(static_cast<uint64_t>(groupSize)));
    // Lane l's unit starts at code 32 l of the block: group 32 l / groupSize after the first.
    const __m512i groupOfLane =
        _mm512_srl_epi32(_mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                            _mm512_set1_epi32(kCodesPerUnit)),
                         _mm_cvtsi32_si128(groupShift));
    constexpr int64_t kBlockWords = int64_t{BITS} * kLanes;

    __m512 total[R][MT];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) total[r][m] = _mm512_load_ps(sums + (r * MT + m) * kLanes);
    }
    for (int64_t b = begin; b < end; ++b) {
        __m512i words[R][BITS];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const uint32_t* block = rows[r] + b * kBlockWords;
            __m512i raw[BITS];
#pragma GCC unroll 6
            for (int k = 0; k < BITS; ++k) raw[k] = _mm512_loadu_si512(block + k * kLanes);
            const auto* next = reinterpret_cast<const uint8_t*>(block) + ahead;
#pragma GCC unroll 6
            for (int k = 0; k < BITS; ++k) hwy::Prefetch(next + 64 * k);
            [&]<int... K>(std::integer_sequence<int, K...>) { ((words[r][K] = deal.template Word<K>(raw)), ...); }
            (std::make_integer_sequence<int, BITS>{});
        }
        __m512 even[R][MT];
        __m512 odd[R][MT];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) {
                even[r][m] = _mm512_setzero_ps();
                odd[r][m] = _mm512_setzero_ps();
            }
        }
        AccumulateUnits<BITS, R, MT>(words, xs, b * kBlockCodes, low, high, even, odd,
                                     std::make_integer_sequence<int, kCodesPerUnit>{});
        const int64_t firstGroup = (b * kBlockCodes) >> groupShift;
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const __m512 scale = _mm512_permutexvar_ps(groupOfLane, _mm512_loadu_ps(scales[r] + firstGroup));
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) {
                total[r][m] = _mm512_fmadd_ps(_mm512_add_ps(even[r][m], odd[r][m]), scale, total[r][m]);
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) _mm512_store_ps(sums + (r * MT + m) * kLanes, total[r][m]);
    }
}

}  // namespace units
}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET == HWY_AVX3

#endif  // include guard toggled per target
