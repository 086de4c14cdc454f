// Per-instruction-set part of the quantized product (included once per target by
// QuantizedProduct.cpp): dot products of 4-bit weight rows read a whole packed word per
// vector lane. Lane l of a block of L words holds codes 8l .. 8l+7 of the block; shifting
// every lane by 4j brings code 8l+j to the bottom of each lane, so one block gives eight
// vectors of codes with no byte widening. x is prepared to match: vector j of a block
// holds x[8l + j] in lane l. Eight consecutive codes never straddle a group, so each lane
// stays within one group for the whole block and the group scales are applied per lane.

#if defined(CORVANE_TENSOR_QUANTIZED_NIBBLE_WORD_DOT) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_NIBBLE_WORD_DOT
#undef CORVANE_TENSOR_QUANTIZED_NIBBLE_WORD_DOT
#else
#define CORVANE_TENSOR_QUANTIZED_NIBBLE_WORD_DOT
#endif

#include <cstdint>
#include <utility>

#include <hwy/highway.h>
#include <hwy/cache_control.h>

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {
namespace nibble {

namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;

// Codes per packed word and the x layout: one block is 8L codes.
constexpr int kCodesPerWord = 8;

// Values of the sixteen 4-bit codes, indexed by the low four bits of each lane.
#if HWY_TARGET == HWY_AVX3
HWY_INLINE VF LookupNibble(const VF table, VU lanes) {
  return VF{_mm512_permutexvar_ps(lanes.raw, table.raw)};  // uses the low 4 bits only
}
#endif

// Affine codes: the code itself as a float.
struct AffineCodes {
  static constexpr bool kAvailable = true;
  alignas(64) static constexpr float kValues[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  template <int J>
  static HWY_INLINE VF Code(VU words, [[maybe_unused]] const VF table) {
    const VU shifted = hn::ShiftRight<4 * J>(words);
#if HWY_TARGET == HWY_AVX3
    return LookupNibble(table, shifted);
#else
    const DF df;
    const DI di;
    return hn::ConvertTo(df, hn::BitCast(di, hn::And(shifted, hn::Set(DU(), 15u))));
#endif
  }
};

// E2M1 codes: bit 3 is the sign, bits 0-2 index the magnitudes.
struct E2M1Codes {
  // The magnitude table needs eight lanes; narrower vectors use the chunked kernel.
  static constexpr bool kAvailable = HWY_MAX_BYTES >= 32;
  alignas(64) static constexpr float kValues[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                                    -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  template <int J>
  static HWY_INLINE VF Code(VU words, const VF table) {
    const VU shifted = hn::ShiftRight<4 * J>(words);
#if HWY_TARGET == HWY_AVX3
    return LookupNibble(table, shifted);
#else
    const DF df;
    const DI di;
    const DU du;
    const auto index = hn::IndicesFromVec(df, hn::BitCast(di, hn::And(shifted, hn::Set(du, 7u))));
    const VU sign = hn::And(hn::ShiftLeft<28 - 4 * J>(words), hn::Set(du, 0x80000000u));
    return hn::Xor(hn::TableLookupLanes(table, index), hn::BitCast(df, sign));
#endif
  }
};

// Code j of every lane of each row times x vector j of the block, into the even or odd
// accumulators by the parity of j.
template <class Codes, int R, int MT, int J>
HWY_INLINE void AccumulateCode(const VU* words, const float* const* xs, int64_t offset,
                               const VF table, VF (&even)[R][MT], VF (&odd)[R][MT]) {
  const DF df;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
  VF x[MT];
  #pragma GCC unroll 4
  for (int m = 0; m < MT; ++m) x[m] = hn::LoadU(df, xs[m] + offset + J * lanes);
  #pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    const VF code = Codes::template Code<J>(words[r], table);
    #pragma GCC unroll 4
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
HWY_INLINE void AccumulateCodes(const VU* words, const float* const* xs, int64_t offset,
                                const VF table, VF (&even)[R][MT], VF (&odd)[R][MT],
                                std::integer_sequence<int, J...>) {
  (AccumulateCode<Codes, R, MT, J>(words, xs, offset, table, even, odd), ...);
}

// Sum over the blocks of a row of sum_j x_j * code_j, each lane scaled by its group's
// scale, for R weight rows against MT prepared x rows. `rows[r]` are packed words,
// `scales[r]` the row's group scales as float32 (readable L values past the last group),
// `xs[m]` prepared x rows. results[r * MT + m]. `prefetch` is where the rows computed next
// start: fetched into cache along the way, as the rows are short streams that hardware
// prefetchers pick up late.
template <class Codes, int R, int MT>
HWY_NOINLINE void DotRows(const uint32_t* const* rows, const float* const* scales,
                          const float* const* xs, int64_t blocks, int groupSize,
                          const uint8_t* prefetch, float* results) {
  const DF df;
  const DU du;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
  const int64_t blockBytes = lanes * 4;
  const int64_t blockCodes = kCodesPerWord * lanes;
  const VF table = hn::LoadU(df, Codes::kValues);
  // Lane l covers codes 8l .. 8l+7 of the block: group 8l / groupSize after the block's first.
  HWY_ALIGN int32_t laneGroup[HWY_MAX_BYTES / sizeof(float)] = {};
  for (int64_t l = 0; l < lanes; ++l) laneGroup[l] = static_cast<int32_t>(kCodesPerWord * l / groupSize);
  const auto groupOfLane = hn::SetTableIndices(df, laneGroup);
  // Both are powers of two.
  const int blockShift = static_cast<int>(hwy::FloorLog2(static_cast<uint64_t>(blockCodes)));
  const int groupShift = static_cast<int>(hwy::FloorLog2(static_cast<uint64_t>(groupSize)));

  VF total[R][MT];
  #pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 4
    for (int m = 0; m < MT; ++m) total[r][m] = hn::Zero(df);
  }
  for (int64_t b = 0; b < blocks; ++b) {
    VU words[R];
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) words[r] = hn::LoadU(du, rows[r] + b * lanes);
    // The rows after these are read next, at R blocks' bytes per block of these.
    for (int64_t line = 0; line < R * blockBytes; line += 64) {
      hwy::Prefetch(prefetch + b * R * blockBytes + line);
    }
    // Two accumulators per pair shorten the dependency chain of the eight multiply-adds.
    VF even[R][MT];
    VF odd[R][MT];
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      #pragma GCC unroll 4
      for (int m = 0; m < MT; ++m) {
        even[r][m] = hn::Zero(df);
        odd[r][m] = hn::Zero(df);
      }
    }
    AccumulateCodes<Codes, R, MT>(words, xs, b * blockCodes, table, even, odd,
                                  std::make_integer_sequence<int, kCodesPerWord>{});
    const int64_t firstGroup = (b << blockShift) >> groupShift;
    #pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const VF scale = hn::TableLookupLanes(hn::LoadU(df, scales[r] + firstGroup), groupOfLane);
      #pragma GCC unroll 4
      for (int m = 0; m < MT; ++m) {
        total[r][m] = hn::MulAdd(hn::Add(even[r][m], odd[r][m]), scale, total[r][m]);
      }
    }
  }
  #pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    #pragma GCC unroll 4
    for (int m = 0; m < MT; ++m) results[r * MT + m] = hn::GetLane(hn::SumOfLanes(df, total[r][m]));
  }
}

// x row `src` of `columns` values (a multiple of 8L) in the block layout above.
inline void ArrangeRow(const float* src, int64_t columns, float* dst) {
  const DF df;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
  const int64_t blockCodes = kCodesPerWord * lanes;
  for (int64_t base = 0; base < columns; base += blockCodes) {
    for (int64_t l = 0; l < lanes; ++l) {
      for (int64_t j = 0; j < kCodesPerWord; ++j) {
        dst[base + j * lanes + l] = src[base + kCodesPerWord * l + j];
      }
    }
  }
}

}  // namespace nibble
}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
