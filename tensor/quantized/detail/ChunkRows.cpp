// Rows of 4- and 8-bit codes read in chunks of 2L codes (ChunkDecode.hpp): 8-bit affine
// codes, and the other formats where their rows are not whole blocks of packed words;
// compiled once per instruction set. Per group the kernel accumulates sum(x * code)
// lane-wise and folds it into the running total with one multiply-add by the scale.
#include "tensor/quantized/detail/ProductTargets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/detail/ChunkRows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "tensor/quantized/detail/ChunkDecode.hpp"
#include "tensor/quantized/detail/NaturalCodeDot.hpp"
#include "tensor/quantized/detail/RowTiles.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

// Adds to vector r * MT + m of `sums` acc_g * scale_g over groups [begin, end) for R weight rows against MT
// prepared x rows. `rows[r]` points at the packed codes of row r; `xs[m]` at prepared x row m.
// Each row is prefetched `ahead` bytes past the chunk being read (see words::DotRows).
template <class Format, int R, int MT>
HWY_NOINLINE void ChunkDotRows(const uint32_t* const* rowWords, const RowScales* scales, const float* const* xs,
                               int64_t begin, int64_t end, int64_t chunksPerGroup, int64_t ahead, float* sums) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
    const size_t chunkBytes = ChunkBytes<Format>();
    const uint8_t* rows[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) rows[r] = reinterpret_cast<const uint8_t*>(rowWords[r]);
    VF total[R][MT];
    LoadSums(sums, total);
    int64_t chunk = begin * chunksPerGroup;
    for (int64_t g = begin; g < end; ++g) {
        VF acc[R][MT];
        ZeroSums(acc);
        for (int64_t c = 0; c < chunksPerGroup; ++c, ++chunk) {
            const int64_t offset = chunk * static_cast<int64_t>(chunkBytes);
            if (offset % 64 == 0) {
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) hwy::Prefetch(rows[r] + offset + ahead);
            }
            VF xa[MT];
            VF xb[MT];
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) {
                xa[m] = hn::LoadU(df, xs[m] + chunk * 2 * lanes);
                xb[m] = hn::LoadU(df, xs[m] + chunk * 2 * lanes + lanes);
            }
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) {
                VF a, b;
                Format::Decode(rows[r] + chunk * chunkBytes, a, b);
#pragma GCC unroll 4
                for (int m = 0; m < MT; ++m) {
                    acc[r][m] = hn::MulAdd(a, xa[m], acc[r][m]);
                    acc[r][m] = hn::MulAdd(b, xb[m], acc[r][m]);
                }
            }
        }
        FoldGroup(acc, scales, g, total);
    }
    StoreSums(total, sums);
}

template <class Format>
struct ChunkKernel {
    static constexpr int kWideRows = kOneSumWideRows;
    int64_t units;  // groups per row
    int64_t unitCodes;
    int64_t chunksPerGroup;
#if HWY_MAX_BYTES >= 32
    // Over many x rows a slice of the rows is decoded once, each chunk's two vectors in the order
    // the prepared x rows hold their values: a group's sum then takes the multiply-adds of
    // ChunkDotRows in the same order, which the natural codes' decoded tile computes.
    static constexpr bool kDecodesSlices = true;
    void Decode(const uint32_t* row, int64_t begin, int64_t end, float* out) const {
        const DF df;
        const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row);
        const int64_t chunkBytes = static_cast<int64_t>(ChunkBytes<Format>());
        for (int64_t chunk = begin * chunksPerGroup; chunk < end * chunksPerGroup; ++chunk, out += 2 * lanes) {
            VF a, b;
            Format::Decode(bytes + chunk * chunkBytes, a, b);
            hn::Store(a, df, out);
            hn::Store(b, df, out + lanes);
        }
    }
    template <int R, int MT>
    void DecodedDot(const float* const* values, const RowScales* scales, const float* const* xs, int64_t begin,
                    int64_t end, float* sums) const {
        natural::DecodedDotRows<R, MT>(values, scales, xs, begin, end, static_cast<int>(unitCodes), sums);
    }
#endif
    template <int R, int MT>
    void Dot(const RowBlock& rows, int first, const float* const* xs, int64_t begin, int64_t end, int64_t ahead,
             float* sums) const {
        ChunkDotRows<Format, R, MT>(rows.words + first, rows.scales + first, xs, begin, end, chunksPerGroup, ahead,
                                    sums);
    }
};

void ComputeChunkRows(const RowBlockContext& context, const RowTask& task) {
    const QuantizedMatrices& w = context.product.weights;
    const DF df;
    const int64_t groups = w.groupsPerRow();
    const int64_t chunksPerGroup = w.groupSize / (2 * static_cast<int64_t>(hn::Lanes(df)));
    const auto run = [&](auto format) {
        ChunkKernel<decltype(format)> kernel{groups, w.groupSize, chunksPerGroup};
        ComputeRows(context, kernel, task);
    };
    switch (w.mode) {
        case QuantizationMode::mxfp4:
            return run(Mxfp4{});
        case QuantizationMode::mxfp8:
            return run(Mxfp8{});
        case QuantizationMode::affine:
            if (w.bits == 8) return run(Affine8{});
            return run(Affine4{});
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR
