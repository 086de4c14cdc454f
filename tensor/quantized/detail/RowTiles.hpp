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

#include <hwy/aligned_allocator.h>
#include <hwy/cache_control.h>
#include <hwy/highway.h>
#if HWY_ARCH_X86
#include <immintrin.h>
#endif

#include "tensor/quantized/detail/ChunkDecode.hpp"
#include "tensor/quantized/detail/ProductKernels.hpp"
#include "tensor/quantized/detail/TileSums.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

// Scales (and biases) of a block of rows, as float32.
struct RowScales {
    const float* scales;
    const float* biases;  // null outside affine mode
};

using tile::LoadSums;
using tile::StoreSums;
using tile::ZeroSums;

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

// The scales (and biases) of a matrix's rows, converted to float32 a few rows at a time, with
// what each conversion needs (the row's group count, the factor) worked out once for a task: the
// lone-row loop converts every block of rows as it reaches it, and a division per block costs as
// much as a short block's arithmetic. The chunked mxfp4 decoder yields twice each value, so its
// scales are halved.
struct RowScaleReader {
    const void* scales;
    const void* biases;
    KernelScalar type;
    bool affine;
    int64_t groups;
    int64_t valueBytes;
    float factor;
    explicit RowScaleReader(const QuantizedMatrices& w)
        : scales(w.scales),
          biases(w.biases),
          type(w.scaleType),
          affine(w.mode == QuantizationMode::affine),
          groups(w.groupsPerRow()),
          valueBytes(kernelScalarSize(w.scaleType)),
          factor(w.mode == QuantizationMode::mxfp4 && PackedWordCodes(w) == 0 ? 0.5f : 1.0f) {}

    // Converts the scales and biases of `count` consecutive rows starting at `rowIndex`.
    void Load(int64_t rowIndex, int64_t count, float* scaleValues, float* biasValues) const {
        ScalesToFloat(scales, type, rowIndex * groups, count * groups, factor, scaleValues);
        if (affine) ScalesToFloat(biases, type, rowIndex * groups, count * groups, 1.0f, biasValues);
    }

    // Starts fetching the scales and biases of `count` rows from `rowIndex` into cache.
    // A function of prefetches alone is one the compiler takes to have no effect and drops with
    // every call to it (a prefetch changes no value it models): the empty volatile statement is
    // an effect it keeps, so the calls and their prefetches stay.
    void Prefetch(int64_t rowIndex, int64_t count) const {
        asm volatile("");
        const int64_t first = rowIndex * groups * valueBytes;
        const int64_t bytes = count * groups * valueBytes;
        for (int64_t offset = 0; offset < bytes; offset += 64) {
            hwy::Prefetch(static_cast<const uint8_t*>(scales) + first + offset);
            if (biases != nullptr) hwy::Prefetch(static_cast<const uint8_t*>(biases) + first + offset);
        }
    }
};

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

// Codes of a row that one x tile's slice holds in the sliced loop (ComputeTileRows): kXTile rows
// of them as float32 (8 KiB) stay in the first-level cache while every weight row of the task
// passes them.
constexpr int64_t kSliceCodes = 512;

// The result of a weight row for an x row from the lanes of its sums: the lanes summed, plus the
// bias term in affine mode (`groups`: the groups of a row).
inline void StoreResult(const RowBlockContext& context, const RowScales& scales, int64_t planRow, int64_t outColumn,
                        float value, int64_t groups) {
    if (scales.biases != nullptr) {
        const int64_t xRow = context.plan.xRows[static_cast<size_t>(planRow)];
        value += BiasDot(scales.biases, context.x.sums(xRow), groups);
    }
    context.plan.outRows[static_cast<size_t>(planRow)][outColumn] = value;
}

// The sums of the lanes of `count` vectors (aligned) at `sums`, `step` floats apart, each added
// as SumOfLanes adds its lanes, into results[0, count). AVX2 adds eight at a time in its order: a
// lane and the one four after it, then the first of those two sums and the third (and the second
// and the fourth), then the two.
inline void LaneSums(const float* sums, int64_t step, int64_t count, float* results) {
    const DF df;
    int64_t i = 0;
#if HWY_TARGET == HWY_AVX2
    for (; i + 8 <= count; i += 8) {
        __m256 v[8];
        for (int k = 0; k < 8; ++k) v[k] = _mm256_load_ps(sums + (i + k) * step);
        // a[p]: vectors 2p and 2p + 1, each its high half plus its low half.
        __m256 a[4];
        for (int p = 0; p < 4; ++p) {
            a[p] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x31),
                                 _mm256_permute2f128_ps(v[2 * p], v[2 * p + 1], 0x20));
        }
        // b[q]: of vectors 4q and 4q + 2 (low half) and 4q + 1 and 4q + 3 (high half), lanes 0 + 2 and 1 + 3.
        __m256 b[2];
        for (int q = 0; q < 2; ++q) {
            b[q] = _mm256_add_ps(_mm256_shuffle_ps(a[2 * q], a[2 * q + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm256_shuffle_ps(a[2 * q], a[2 * q + 1], _MM_SHUFFLE(3, 2, 3, 2)));
        }
        // The second plus the first: the sums of vectors 0, 2, 4, 6, 1, 3, 5, 7, put in order.
        const __m256 total = _mm256_add_ps(_mm256_shuffle_ps(b[0], b[1], _MM_SHUFFLE(3, 1, 3, 1)),
                                           _mm256_shuffle_ps(b[0], b[1], _MM_SHUFFLE(2, 0, 2, 0)));
        _mm256_storeu_ps(results + i, _mm256_permutevar8x32_ps(total, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
#endif
    for (; i < count; ++i) results[i] = hn::GetLane(hn::SumOfLanes(df, hn::Load(df, sums + i * step)));
}

// The rows of a task that are made into RowBlocks: their scales as float32 (for every row of the
// task at once, readable L values past the last group), and the blocks of kBlockRows rows.
struct TaskRows {
    detail::TaskBlocks::Lease scaleBuffer;
    std::vector<RowBlock> blocks;
    TaskRows(const RowBlockContext& context, const RowTask& task)
        : scaleBuffer(context.blocks,
                      static_cast<size_t>(2 * (task.last - task.first) * context.product.weights.groupsPerRow()) +
                          hn::Lanes(DF())) {
        const detail::MatrixUse& use = context.plan.uses[task.use];
        const QuantizedMatrices w = context.product.weights.matrix(use.matrix);
        const int64_t groups = w.groupsPerRow();
        const int64_t rows = task.last - task.first;
        const bool affine = w.mode == QuantizationMode::affine;
        float* scaleValues = scaleBuffer.get();
        float* biasValues = scaleBuffer.get() + rows * groups;
        // Zeros where a vector read of a row's last groups runs past what is loaded: the lanes after
        // the scales (into the biases, which only affine rows load) and after the biases.
        const int64_t lanes = static_cast<int64_t>(hn::Lanes(DF()));
        if (!affine) std::fill(biasValues, biasValues + std::min(lanes, rows * groups), 0.0f);
        std::fill(biasValues + rows * groups, biasValues + rows * groups + lanes, 0.0f);
        const int64_t rowIndex = task.first;
        RowScaleReader(w).Load(rowIndex, rows, scaleValues, biasValues);
        blocks.resize(static_cast<size_t>((rows + kBlockRows - 1) / kBlockRows));
        for (int64_t r = 0; r < rows; ++r) {
            RowBlock& block = blocks[static_cast<size_t>(r / kBlockRows)];
            const int64_t i = r % kBlockRows;
            block.words[i] = w.codes + (rowIndex + r) * w.wordsPerRow();
            block.scales[i] = {scaleValues + r * groups, affine ? biasValues + r * groups : nullptr};
            block.scaleValues[i] = block.scales[i].scales;
        }
    }
    int blockRows(int64_t task, size_t b) const {
        return static_cast<int>(std::min<int64_t>(kBlockRows, task - static_cast<int64_t>(b) * kBlockRows));
    }
};

// Many x rows, in whole tiles of kXTile: for each tile, the rows are read a slice of kSliceCodes
// codes at a time, every weight row of the task against the tile's slice (one or two weight rows
// at once where the registers hold their sums), with the tile's running sums kept in memory from
// slice to slice. Each x slice is then read from the first-level cache rather than from farther
// out once per weight row, and the task's weight rows come from the second-level cache after the
// first tile. A sum's lanes add up its units in order, slice after slice: the same values as one
// pass over the row.
template <class Kernel>
void ComputeTileRows(const RowBlockContext& context, Kernel& kernel, const RowTask& task, int64_t xFirst,
                     int64_t xLast) {
    constexpr int kX = kXTile;
    constexpr int kWideRows = Kernel::kWideRows;
    const DF df;
    const detail::MatrixUse& use = context.plan.uses[task.use];
    const QuantizedMatrices& w = context.product.weights;
    const int64_t groups = w.groupsPerRow();
    const int64_t rows = task.last - task.first;
    const TaskRows taskRows(context, task);
    const int64_t unitsPerSlice = std::max<int64_t>(1, kSliceCodes / kernel.unitCodes);
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    // Vector r * kX + m: the running sums of the task's weight row r for x row m of the tile.
    const detail::TaskBlocks::Lease sums(context.blocks, static_cast<size_t>(rows * kX * lanes));
    // Each x row's results, its weight rows in order.
    std::vector<float> results(static_cast<size_t>(rows));
    for (int64_t xi = xFirst; xi < xLast; xi += kX) {
        const float* xs[kX];
        for (int m = 0; m < kX; ++m) {
            xs[m] = context.x.row(context.plan.xRows[static_cast<size_t>(use.firstRow + xi + m)]);
        }
        std::fill(sums.get(), sums.get() + rows * kX * lanes, 0.0f);
        for (int64_t u0 = 0; u0 < kernel.units; u0 += unitsPerSlice) {
            const int64_t u1 = std::min(kernel.units, u0 + unitsPerSlice);
            for (size_t b = 0; b < taskRows.blocks.size(); ++b) {
                const RowBlock& block = taskRows.blocks[b];
                const int count = taskRows.blockRows(rows, b);
                const int rowsHere = kWideRows == 2 && count % 2 == 0 ? 2 : 1;
                // The next call reads the same slice of the rows after these.
                const int64_t ahead = 2 * rowsHere * w.wordsPerRow() * 4;
                for (int r0 = 0; r0 < count; r0 += rowsHere) {
                    float* tile = sums.get() + (static_cast<int64_t>(b) * kBlockRows + r0) * kX * lanes;
                    if (rowsHere == 2) {
                        if constexpr (kWideRows == 2) kernel.template Dot<2, kX>(block, r0, xs, u0, u1, ahead, tile);
                    } else {
                        kernel.template Dot<1, kX>(block, r0, xs, u0, u1, ahead, tile);
                    }
                }
            }
        }
        for (int m = 0; m < kX; ++m) {
            LaneSums(sums.get() + m * lanes, kX * lanes, rows, results.data());
            for (int64_t r = 0; r < rows; ++r) {
                const RowBlock& block = taskRows.blocks[static_cast<size_t>(r / kBlockRows)];
                StoreResult(context, block.scales[r % kBlockRows], use.firstRow + xi + m, task.first + r,
                            results[static_cast<size_t>(r)], groups);
            }
        }
    }
}

// Kernels whose codes are decoded to float32 values that are then multiplied as they are (their
// Decode and DecodedDot) can decode a slice of the task's weight rows once for all its x tiles.
// DecodedDot adds a slice's terms to the totals in its sums, which it takes as zero (and does not
// read) when the slice starts at unit 0.
template <class Kernel>
concept DecodesSlices = Kernel::kDecodesSlices;

// Decoded codes of a slice of the task's rows (kDecodedSliceBytes at most, one unit at least)
// stay in the second-level cache while every x tile of the task passes them.
constexpr int64_t kDecodedSliceBytes = int64_t{128} << 10;

// kernel.DecodedDot<1, MT> for one weight row against the first `xRows` (1 to kMostX) x rows of a
// tile: a tile's last x rows, fewer than a whole tile.
template <int kMostX, int MT = 1, class Kernel>
HWY_INLINE void DecodedDotOfRow(const Kernel& kernel, int xRows, const float* const* values, const RowScales* scales,
                                const float* const* xs, int64_t begin, int64_t end, float* sums) {
    if constexpr (MT < kMostX) {
        if (xRows > MT) return DecodedDotOfRow<kMostX, MT + 1>(kernel, xRows, values, scales, xs, begin, end, sums);
    }
    kernel.template DecodedDot<1, MT>(values, scales, xs, begin, end, sums);
}

// Many x rows, for kernels that decode slices: for each slice of units, the task's weight rows are
// decoded once into float32, then every tile of the task's x rows (the last one maybe short) is
// passed over them (kWideRows weight rows at once, or one at a time), with every
// tile's running sums kept in memory from slice to slice. A decode then serves the task's every x
// row instead of one tile's. The decoded values are those the kernel's own Dot multiplies, in the
// same order, so results keep their bits whatever the tile they are computed in.
template <DecodesSlices Kernel>
void ComputeDecodedTileRows(const RowBlockContext& context, Kernel& kernel, const RowTask& task, int64_t xFirst,
                            int64_t xLast) {
    constexpr int kX = kXTile;
    constexpr int kR = Kernel::kWideRows;
    static_assert(kR >= 1 && kR <= kBlockRows);
    const DF df;
    const detail::MatrixUse& use = context.plan.uses[task.use];
    const int64_t groups = context.product.weights.groupsPerRow();
    const int64_t rows = task.last - task.first;
    const int64_t xCount = xLast - xFirst;
    const int64_t tiles = (xCount + kX - 1) / kX;
    const TaskRows taskRows(context, task);
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t unitsPerSlice = std::clamp<int64_t>(kDecodedSliceBytes / (rows * kernel.unitCodes * 4), 1,
                                                      std::max<int64_t>(1, kSliceCodes / kernel.unitCodes));
    // Decoded rows a little more than a slice apart, so that two read together fall in other cache sets.
    const int64_t stride = unitsPerSlice * kernel.unitCodes + 2 * lanes;
    const detail::TaskBlocks::Lease decoded(context.blocks, static_cast<size_t>(rows * stride));
    // Vector (t * rows + r) * kX + m: the running sums of the task's weight row r for x row m of tile t.
    const int64_t tileSums = rows * kX * lanes;
    // The first slice's products write them (its DecodedDot starts the totals at zero), so they are
    // not zeroed first.
    const detail::TaskBlocks::Lease sums(context.blocks, static_cast<size_t>(tiles * tileSums));
    // The x rows of each tile; a short last tile's missing rows name its first (and are not read).
    std::vector<const float*> xs(static_cast<size_t>(tiles * kX));
    for (int64_t i = 0; i < tiles * kX; ++i) {
        const int64_t at = i < xCount ? i : i / kX * kX;
        xs[static_cast<size_t>(i)] = context.x.row(context.plan.xRows[static_cast<size_t>(use.firstRow + xFirst + at)]);
    }
    // The codes of a row's next slice are fetched as its current slice is decoded: they then arrive
    // while every x tile passes the decoded slice, instead of stalling the next slice's decode.
    const int64_t rowBytes = context.product.weights.wordsPerRow() * 4;
    const auto sliceByte = [&](int64_t unit) { return std::min(rowBytes, unit * rowBytes / kernel.units); };
    for (int64_t u0 = 0; u0 < kernel.units; u0 += unitsPerSlice) {
        const int64_t u1 = std::min(kernel.units, u0 + unitsPerSlice);
        const int64_t nextFirst = sliceByte(u1) / 64 * 64;
        const int64_t nextLast = sliceByte(u1 + unitsPerSlice);
        for (int64_t r = 0; r < rows; ++r) {
            const RowBlock& block = taskRows.blocks[static_cast<size_t>(r / kBlockRows)];
            const uint32_t* words = block.words[r % kBlockRows];
            kernel.Decode(words, u0, u1, decoded.get() + r * stride);
            for (int64_t at = nextFirst; at < nextLast; at += 64) {
                hwy::Prefetch(reinterpret_cast<const uint8_t*>(words) + at);
            }
        }
        for (int64_t t = 0; t < tiles; ++t) {
            const float* const* tileXs = xs.data() + t * kX;
            const int inTile = static_cast<int>(std::min<int64_t>(kX, xCount - t * kX));
            for (size_t b = 0; b < taskRows.blocks.size(); ++b) {
                const RowBlock& block = taskRows.blocks[b];
                const int count = taskRows.blockRows(rows, b);
                for (int r0 = 0; r0 < count;) {
                    const int64_t r = static_cast<int64_t>(b) * kBlockRows + r0;
                    float* tile = sums.get() + t * tileSums + r * kX * lanes;
                    if (inTile == kX && count - r0 >= kR) {
                        const float* values[kR];
                        for (int i = 0; i < kR; ++i) values[i] = decoded.get() + (r + i) * stride;
                        kernel.template DecodedDot<kR, kX>(values, block.scales + r0, tileXs, u0, u1, tile);
                        r0 += kR;
                    } else {
                        const float* values[1] = {decoded.get() + r * stride};
                        DecodedDotOfRow<kX>(kernel, inTile, values, block.scales + r0, tileXs, u0, u1, tile);
                        r0 += 1;
                    }
                }
            }
        }
    }
    // Each x row's results, its weight rows in order.
    std::vector<float> results(static_cast<size_t>(rows));
    for (int64_t t = 0; t < tiles; ++t) {
        const int inTile = static_cast<int>(std::min<int64_t>(kX, xCount - t * kX));
        for (int m = 0; m < inTile; ++m) {
            LaneSums(sums.get() + t * tileSums + m * lanes, kX * lanes, rows, results.data());
            for (int64_t r = 0; r < rows; ++r) {
                const RowBlock& block = taskRows.blocks[static_cast<size_t>(r / kBlockRows)];
                StoreResult(context, block.scales[r % kBlockRows], use.firstRow + xFirst + t * kX + m, task.first + r,
                            results[static_cast<size_t>(r)], groups);
            }
        }
    }
}

// A few x rows (decoding, or the last rows of a prompt), one at a time: each block of weight rows
// against the x row in one pass over the rows (a whole block at once, or a partial block row by
// row), its scales converted as the block is reached and the next block's fetched.
template <class Kernel>
void ComputeLoneRows(const RowBlockContext& context, Kernel& kernel, const RowTask& task, int64_t xFirst,
                     int64_t xLast) {
    constexpr int kRows = kBlockRows;
    const DF df;
    const detail::MatrixUse& use = context.plan.uses[task.use];
    const QuantizedMatrices w = context.product.weights.matrix(use.matrix);
    const RowScaleReader scaleReader(w);
    const int64_t groups = scaleReader.groups;
    const int64_t wordsPerRow = w.wordsPerRow();
    const bool affine = w.mode == QuantizationMode::affine;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    // The word-lane kernels read a vector of scales from each row's first group of a block.
    std::vector<float> scaleBuffer(static_cast<size_t>(2 * kRows * groups) + hn::Lanes(df));
    float* scaleValues = scaleBuffer.data();
    float* biasValues = scaleBuffer.data() + kRows * groups;
    for (int64_t row = task.first; row < task.last;) {
        const int block = static_cast<int>(std::min<int64_t>(kRows, task.last - row));
        const int64_t rowIndex = row;
        scaleReader.Load(rowIndex, block, scaleValues, biasValues);
        scaleReader.Prefetch(rowIndex + block, std::min<int64_t>(kRows, task.last - row - block));
        RowBlock rows;
        for (int r = 0; r < block; ++r) {
            rows.words[r] = w.codes + (rowIndex + r) * wordsPerRow;
            rows.scales[r] = {scaleValues + r * groups, affine ? biasValues + r * groups : nullptr};
            rows.scaleValues[r] = rows.scales[r].scales;
        }
        const int64_t ahead = PrefetchDistance(block, wordsPerRow * 4);
        for (int64_t xi = xFirst; xi < xLast; ++xi) {
            const auto planRow = static_cast<size_t>(use.firstRow + xi);
            const int64_t xRow = context.plan.xRows[planRow];
            const float* xs[1] = {context.x.row(xRow)};
            HWY_ALIGN float sums[kRows * HWY_MAX_BYTES / sizeof(float)];
            for (int r = 0; r < kRows; ++r) hn::Store(hn::Zero(df), df, sums + r * lanes);
            if (block == kRows) {
                kernel.template Dot<kRows, 1>(rows, 0, xs, 0, kernel.units, ahead, sums);
            } else {
                for (int r = 0; r < block; ++r) {
                    kernel.template Dot<1, 1>(rows, r, xs, 0, kernel.units, ahead, sums + r * lanes);
                }
            }
            // As StoreResult adds the bias term, with the row's x sums and output looked up once.
            float* out = context.plan.outRows[planRow] + row;
            const float* xSums = affine ? context.x.sums(xRow) : nullptr;
            for (int r = 0; r < block; ++r) {
                float value = hn::GetLane(hn::SumOfLanes(df, hn::Load(df, sums + r * lanes)));
                if (affine) value += BiasDot(rows.scales[r].biases, xSums, groups);
                out[r] = value;
            }
        }
        row += block;
    }
}

// Computes the task's weight rows for its x rows with `kernel`: two tiles of x rows or more, all
// of them over slices decoded once where the kernel decodes slices (ComputeDecodedTileRows);
// otherwise whole tiles of x rows sliced (ComputeTileRows), the rest one x row at a time. Every result is summed in the same order
// whatever the tile it is computed in (a lone x row against four weight rows or two weight rows
// against four x rows) and however its row is sliced, so the rows a call is given and how they
// are shared out never change a result's bits.
template <class Kernel>
void ComputeRows(const RowBlockContext& context, Kernel& kernel, const RowTask& task) {
    const int64_t tiled = (task.xLast - task.xFirst) / kXTile * kXTile;
    if constexpr (DecodesSlices<Kernel>) {
        // A decode shared by two tiles or more costs less than decoding in each; it then serves the
        // x rows past the last whole tile too.
        if (tiled >= 2 * kXTile) {
            return ComputeDecodedTileRows(context, kernel, task, task.xFirst, task.xLast);
        }
        if (tiled > 0) {
            ComputeTileRows(context, kernel, task, task.xFirst, task.xFirst + tiled);
        }
    } else if (tiled > 0) {
        ComputeTileRows(context, kernel, task, task.xFirst, task.xFirst + tiled);
    }
    if (task.xFirst + tiled < task.xLast) ComputeLoneRows(context, kernel, task, task.xFirst + tiled, task.xLast);
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
