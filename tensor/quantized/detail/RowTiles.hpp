// Per-instruction-set part of the quantized product (included once per target by the units
// that hold its kernels): how a task's weight rows and x rows are cut into register tiles,
// with the rows' scales converted once per block of rows and the affine bias term added.
// A kernel is a type with `template <int R, int MT> void Dot(const RowBlock&, int first,
// const float* const* xs, int64_t ahead, float* results)`: R weight rows from `first` of the
// block against MT prepared x rows, results[r * MT + m]; and `kWideRows`, the weight rows it
// computes against kXTile x rows at once.

#if defined(CORVANE_TENSOR_QUANTIZED_ROW_TILES) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_ROW_TILES
#undef CORVANE_TENSOR_QUANTIZED_ROW_TILES
#else
#define CORVANE_TENSOR_QUANTIZED_ROW_TILES
#endif

#include <algorithm>
#include <cstdint>
#include <vector>

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "tensor/quantized/detail/ChunkDecode.hpp"
#include "tensor/quantized/detail/ProductKernels.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

// Scales (and biases) of a block of rows, as float32.
struct RowScales {
    const float* scales;
    const float* biases;  // null outside affine mode
};

// Every sum of a tile set to zero.
template <int R, int MT>
HWY_INLINE void ZeroSums(VF (&sums)[R][MT]) {
    const DF df;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) sums[r][m] = hn::Zero(df);
    }
}

// total[r][m] += acc[r][m] * row r's scale of group g: a group's sums folded into the totals.
template <int R, int MT>
HWY_INLINE void FoldGroup(const VF (&acc)[R][MT], const RowScales* scales, int64_t g, VF (&total)[R][MT]) {
    const DF df;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        const VF scale = hn::Set(df, scales[r].scales[g]);
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) total[r][m] = hn::MulAdd(acc[r][m], scale, total[r][m]);
    }
}

// results[r * MT + m]: the lanes of total[r][m] summed.
template <int R, int MT>
HWY_INLINE void SumLanes(const VF (&total)[R][MT], float* results) {
    const DF df;
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) results[r * MT + m] = hn::GetLane(hn::SumOfLanes(df, total[r][m]));
    }
}

// Weight rows computed together: their packed codes and their scales.
constexpr int kBlockRows = 4;
struct RowBlock {
    const uint32_t* words[kBlockRows];
    RowScales scales[kBlockRows];
    const float* scaleValues[kBlockRows];
};

// x rows that share one decode of a weight row, and weight rows computed together against
// them: two, a 2 x 4 tile, where the vector registers hold its sums. AVX-512's 32 registers hold
// every kernel's; AVX2's 16 hold those of kernels with one sum per pair of rows, but not those of
// the word-lane kernels, which keep two (kSplitSumsWideRows).
constexpr int kXTile = 4;
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
constexpr int kOneSumWideRows = 2;
#else
constexpr int kOneSumWideRows = 1;
#endif
#if HWY_TARGET == HWY_AVX3
constexpr int kSplitSumsWideRows = 2;
#else
constexpr int kSplitSumsWideRows = 1;
#endif

// Converts the scales and biases of `count` consecutive rows starting at `rowIndex`. The
// chunked mxfp4 decoder yields twice each value, so its scales are halved.
inline void LoadRowScales(const QuantizedMatrices& w, int64_t rowIndex, int count, float* scales, float* biases) {
    const int64_t groups = w.groupsPerRow();
    const bool twiceValues = w.mode == QuantizationMode::mxfp4 && PackedWordCodes(w) == 0;
    const float factor = twiceValues ? 0.5f : 1.0f;
    ScalesToFloat(w.scales, w.scaleType, rowIndex * groups, count * groups, factor, scales);
    if (w.mode == QuantizationMode::affine) {
        ScalesToFloat(w.biases, w.scaleType, rowIndex * groups, count * groups, 1.0f, biases);
    }
}

// Starts fetching the scales and biases of `count` rows from `rowIndex` into cache.
inline void PrefetchRowScales(const QuantizedMatrices& w, int64_t rowIndex, int64_t count) {
    const int64_t size = kernelScalarSize(w.scaleType);
    const int64_t first = rowIndex * w.groupsPerRow() * size;
    const int64_t bytes = count * w.groupsPerRow() * size;
    for (int64_t offset = 0; offset < bytes; offset += 64) {
        hwy::Prefetch(static_cast<const uint8_t*>(w.scales) + first + offset);
        if (w.biases != nullptr) hwy::Prefetch(static_cast<const uint8_t*>(w.biases) + first + offset);
    }
}

inline float BiasDot(const float* biases, const float* sums, int64_t groups) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
    VF acc = hn::Zero(df);
    int64_t g = 0;
    for (; g + static_cast<int64_t>(lanes) <= groups; g += static_cast<int64_t>(lanes)) {
        acc = hn::MulAdd(hn::LoadU(df, biases + g), hn::LoadU(df, sums + g), acc);
    }
    float total = hn::GetLane(hn::SumOfLanes(df, acc));
    for (; g < groups; ++g) total += biases[g] * sums[g];
    return total;
}

// How far ahead of its reading position each of `rows` adjacent rows of `rowBytes` bytes
// is prefetched. Rows are contiguous, so `rows` rows ahead is the same place in the rows
// computed next, which the loop then reaches exactly when it needs them; but for long
// rows that is too far (what is fetched is evicted before use), so each row then runs a
// fixed distance ahead of itself, spilling into the rows after it at its end.
inline int64_t PrefetchDistance(int64_t rows, int64_t rowBytes) {
    constexpr int64_t kFarthestRowsAhead = int64_t{16} << 10;
    constexpr int64_t kAheadInRow = 2048;
    const int64_t nextRows = rows * rowBytes;
    return nextRows <= kFarthestRowsAhead ? nextRows : kAheadInRow;
}

// Computes the task's weight rows for its x rows with `kernel`. Every result is summed in the
// same order whatever the tile it is computed in (a lone x row against four weight rows or a
// weight row against four x rows), so the rows a call is given and how they are shared out
// never change a result's bits.
template <class Kernel>
void ComputeRows(const RowBlockContext& context, Kernel& kernel, const RowTask& task) {
    constexpr int kRows = kBlockRows;
    constexpr int kX = kXTile;
    constexpr int kWideRows = Kernel::kWideRows;
    const detail::MatrixUse& use = context.plan.uses[task.use];
    const QuantizedMatrices w = context.product.weights.matrix(use.matrix);
    const int64_t groups = w.groupsPerRow();
    const int64_t wordsPerRow = w.wordsPerRow();
    const DF df;
    const bool affine = w.mode == QuantizationMode::affine;
    // The word-lane kernels read a vector of scales from each row's first group of a block.
    std::vector<float> scaleBuffer(static_cast<size_t>(2 * kRows * groups) + hn::Lanes(df));
    float* scaleValues = scaleBuffer.data();
    float* biasValues = scaleBuffer.data() + kRows * groups;
    const int64_t last = task.last;
    for (int64_t row = task.first; row < last;) {
        const int block = static_cast<int>(std::min<int64_t>(kRows, last - row));
        const int64_t rowIndex = row;
        LoadRowScales(w, rowIndex, block, scaleValues, biasValues);
        PrefetchRowScales(w, rowIndex + block, std::min<int64_t>(kRows, last - row - block));
        RowBlock rows;
        for (int r = 0; r < block; ++r) {
            rows.words[r] = w.codes + (rowIndex + r) * wordsPerRow;
            rows.scales[r] = {scaleValues + r * groups, affine ? biasValues + r * groups : nullptr};
            rows.scaleValues[r] = rows.scales[r].scales;
        }
        int64_t xi = task.xFirst;
        while (xi < task.xLast) {
            // Four x rows share one decode of each weight row (two weight rows at once where the
            // registers hold their sums); a lone x row takes four weight rows.
            const bool wide = task.xLast - xi >= kX;
            const int rowsHere = wide ? (kWideRows == 2 && block % 2 == 0 ? 2 : 1) : block;
            const int xHere = wide ? kX : 1;
            for (int r0 = 0; r0 < block; r0 += rowsHere) {
                const float* xs[kX];
                for (int m = 0; m < xHere; ++m) {
                    xs[m] = context.x.row(context.plan.xRows[static_cast<size_t>(use.firstRow + xi + m)]);
                }
                float results[kRows * kX];
                const int64_t ahead = PrefetchDistance(rowsHere, wordsPerRow * 4);
                // One or two rows against four x rows, a whole block against one, or a partial
                // block row by row.
                if (wide && rowsHere == 2) {
                    if constexpr (kWideRows == 2) kernel.template Dot<2, kX>(rows, r0, xs, ahead, results);
                } else if (wide) {
                    kernel.template Dot<1, kX>(rows, r0, xs, ahead, results);
                } else if (rowsHere == kRows) {
                    kernel.template Dot<kRows, 1>(rows, r0, xs, ahead, results);
                } else {
                    for (int r = 0; r < rowsHere; ++r) kernel.template Dot<1, 1>(rows, r0 + r, xs, ahead, results + r);
                }
                // results[r * xHere + m] for weight row r0 + r and x row xi + m.
                for (int r = 0; r < rowsHere; ++r) {
                    for (int m = 0; m < xHere; ++m) {
                        const int64_t planRow = use.firstRow + xi + m;
                        float value = results[r * xHere + m];
                        if (affine) {
                            const int64_t xRow = context.plan.xRows[static_cast<size_t>(planRow)];
                            value += BiasDot(rows.scales[r0 + r].biases, context.x.sums(xRow), groups);
                        }
                        context.plan.outRows[static_cast<size_t>(planRow)][row + r0 + r] = value;
                    }
                }
                if (!wide) break;
            }
            xi += xHere;
        }
        row += block;
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
