// Vector kernels of the quantized product, compiled once per instruction set and chosen at
// run time. Each weight row is decoded straight from its packed codes in registers.
//
// x is prepared once per call in the lane order the decoders produce. Rows made of whole
// blocks of packed words take the word-per-lane kernels (2- and 4-bit codes in
// PackedWordDot.hpp, E4M3 in E4M3WordDot.hpp, 3/5/6-bit units of 32 codes in
// BitStreamDot.hpp). The rest are read in chunks here: 4-bit codes come out as two vectors
// per chunk of L bytes (low nibbles = even codes, high nibbles = odd codes), 8-bit codes
// in natural order, other widths through a group buffer. Every chunk holds 2L codes and
// lies inside one group (L <= 16 lanes, groups >= 32), so per group the kernel accumulates
// sum(x * code) lane-wise and folds it into the running total with one multiply-add by the
// scale; the bias term sum(bias_g * sum(x over g)) is a separate short dot product. Rows
// are short streams, so each kernel prefetches a little ahead of where it reads.
#include "tensor/quantized/QuantizedProduct.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "tensor/quantized/AffineBitStream.hpp"
#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"
#include "tensor/quantized/detail/PortableProduct.hpp"
#include "tensor/quantized/detail/ProductPlan.hpp"
#include "tensor/quantized/detail/TaskSize.hpp"

// The library's x86 target set (see HighwayTargets.hpp); besides, scalable vectors (SVE,
// RVV) cannot live in the fixed-size register tiles used below, and NEON covers those machines.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
    (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif
#include "tensor/kernels/HighwayTargets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/QuantizedProduct.cpp"
#include <hwy/cache_control.h>
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "tensor/quantized/detail/BitStreamDot.hpp"
#include "tensor/quantized/detail/ChunkDecode.hpp"
#include "tensor/quantized/detail/E4M3WordDot.hpp"
#include "tensor/quantized/detail/PackedWordDot.hpp"

HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

#if HWY_TARGET == HWY_SCALAR

void RunProduct(const QuantizedProduct& product) { runQuantizedProductPortable(product); }
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

#else

// Scales (and biases) of a block of rows, as float32.
struct RowScales {
    const float* scales;
    const float* biases;  // null outside affine mode
};

// Sum over groups of acc_g * scale_g for R weight rows against MT prepared x rows.
// `rows[r]` points at the packed codes of row r; `xs[m]` at prepared x row m.
// Each row is prefetched `ahead` bytes past the chunk being read (see words::DotRows).
template <class Format, int R, int MT>
HWY_NOINLINE void DotRows(const uint8_t* const* rows, const RowScales* scales, const float* const* xs, int64_t groups,
                          int64_t chunksPerGroup, int64_t ahead, float* results) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
    const size_t chunkBytes = ChunkBytes<Format>();
    VF total[R][MT];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) total[r][m] = hn::Zero(df);
    }
    int64_t chunk = 0;
    for (int64_t g = 0; g < groups; ++g) {
        VF acc[R][MT];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) acc[r][m] = hn::Zero(df);
        }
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
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const VF scale = hn::Set(df, scales[r].scales[g]);
#pragma GCC unroll 4
            for (int m = 0; m < MT; ++m) total[r][m] = hn::MulAdd(acc[r][m], scale, total[r][m]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int m = 0; m < MT; ++m) results[r * MT + m] = hn::GetLane(hn::SumOfLanes(df, total[r][m]));
    }
}

template <int R, int MT>
HWY_NOINLINE void DotRowsGeneric(GroupDecoder decode, const uint32_t* const* rows, const RowScales* scales,
                                 const float* const* xs, int64_t groups, int groupSize, float* buffer, float* results) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
    VF total[R][MT];
    for (int r = 0; r < R; ++r) {
        for (int m = 0; m < MT; ++m) total[r][m] = hn::Zero(df);
    }
    for (int64_t g = 0; g < groups; ++g) {
        for (int r = 0; r < R; ++r) decode(rows[r], g, groupSize, buffer + r * groupSize);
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
        for (int r = 0; r < R; ++r) {
            const VF scale = hn::Set(df, scales[r].scales[g]);
            for (int m = 0; m < MT; ++m) total[r][m] = hn::MulAdd(acc[r][m], scale, total[r][m]);
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int m = 0; m < MT; ++m) results[r * MT + m] = hn::GetLane(hn::SumOfLanes(df, total[r][m]));
    }
}

// Codes per word when rows are read a whole word per lane (see PackedWordDot.hpp) rather
// than in chunks of widened bytes; 0 when they are not.
int64_t PackedWordCodes(const QuantizedMatrices& w) {
    const DF df;
    const bool affine = w.mode == QuantizationMode::affine;
    int64_t codes = 0;
    if (affine && w.bits == 2) codes = words::AffineCodes<2>::kCodesPerWord;
    if (affine && w.bits == 4) codes = words::AffineCodes<4>::kCodesPerWord;
    if (w.mode == QuantizationMode::mxfp4 && words::E2M1Codes::kAvailable) {
        codes = words::E2M1Codes::kCodesPerWord;
    }
    const bool wholeBlocks = codes != 0 && w.columns % (codes * static_cast<int64_t>(hn::Lanes(df))) == 0;
    return wholeBlocks ? codes : 0;
}

// Whether 3-, 5- and 6-bit affine rows are read a unit of 32 codes per lane
// (BitStreamDot.hpp) rather than a group at a time.
bool StreamUnitRows(const QuantizedMatrices& w) {
#if HWY_TARGET == HWY_AVX3
    return w.mode == QuantizationMode::affine && units::Applies(w.bits, w.columns);
#else
    (void)w;
    return false;
#endif
}

// R rows of `bits`-bit units against MT x rows (see units::DotRows).
template <int R, int MT>
void StreamUnitDot([[maybe_unused]] int bits, [[maybe_unused]] const uint32_t* const* rows,
                   [[maybe_unused]] const float* const* scales, [[maybe_unused]] const float* const* xs,
                   [[maybe_unused]] int64_t columns, [[maybe_unused]] int groupSize, [[maybe_unused]] int64_t ahead,
                   [[maybe_unused]] float* results) {
#if HWY_TARGET == HWY_AVX3
    const int64_t blocks = columns / units::kBlockCodes;
    switch (bits) {
        case 3:
            return units::DotRows<3, R, MT>(rows, scales, xs, blocks, groupSize, ahead, results);
        case 5:
            return units::DotRows<5, R, MT>(rows, scales, xs, blocks, groupSize, ahead, results);
        default:
            return units::DotRows<6, R, MT>(rows, scales, xs, blocks, groupSize, ahead, results);
    }
#endif
}

// x rows as float32 in the lane order of the format, plus per-group sums (affine).
// Every value is written before it is read, so the storage is left uninitialised: zeroing it
// would cost a pass over memory as large as x.
struct PreparedX {
    std::unique_ptr<float[]> values;
    std::unique_ptr<float[]> groupSums;
    int64_t columns = 0;
    int64_t groups = 0;
    const float* row(int64_t i) const { return values.get() + i * columns; }
    const float* sums(int64_t i) const { return groupSums.get() + i * groups; }
};

// x rows in the lane order of `w`'s kernel, row by row on the pool (each row on its own, so
// the values never depend on how the rows are shared out).
PreparedX PrepareX(const QuantizedProduct& product) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const QuantizedMatrices& w = product.weights;
    PreparedX prepared;
    prepared.columns = w.columns;
    prepared.groups = w.groupsPerRow();
    const int64_t rows = product.xMatrices * product.xRows;
    const bool affine = w.mode == QuantizationMode::affine;
    const bool e4m3Words = w.mode == QuantizationMode::mxfp8 && e4m3::Applies(w.columns);
    const bool streamUnits = StreamUnitRows(w);
    const int64_t codesPerWord = PackedWordCodes(w);
    const bool fourBit = w.bits == 4;
    const bool natural = !e4m3Words && !streamUnits && codesPerWord == 0 && !fourBit;
    prepared.values = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(rows * w.columns));
    if (affine)
        prepared.groupSums = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(rows * prepared.groups));
    constexpr int64_t kRowsPerTask = 8;
    detail::parallelFor((rows + kRowsPerTask - 1) / kRowsPerTask, [&](int64_t task) {
        const std::unique_ptr<float[]> buffer =
            natural ? nullptr : std::make_unique_for_overwrite<float[]>(static_cast<size_t>(w.columns));
        for (int64_t i = task * kRowsPerTask; i < std::min(rows, (task + 1) * kRowsPerTask); ++i) {
            float* dst = prepared.values.get() + i * w.columns;
            float* src = natural ? dst : buffer.get();
            loadScalars(product.x, product.xType, i * w.columns, w.columns, src);
            if (affine) {
                for (int64_t g = 0; g < prepared.groups; ++g) {
                    float sum = 0.0f;
                    for (int64_t j = g * w.groupSize; j < (g + 1) * w.groupSize; ++j) sum += src[j];
                    prepared.groupSums[static_cast<size_t>(i * prepared.groups + g)] = sum;
                }
            }
            if (w.mode == QuantizationMode::mxfp8) {
                for (int64_t j = 0; j < w.columns; ++j) src[j] *= 256.0f;
            }
            if (natural) continue;
            if (e4m3Words) {
                e4m3::ArrangeRow(src, w.columns, dst);
            } else if (streamUnits) {
                words::ArrangeRow(src, w.columns, 32, dst);
            } else if (codesPerWord != 0) {
                words::ArrangeRow(src, w.columns, codesPerWord, dst);
            } else {
                // Within each chunk of 2L codes: the L even codes first, then the L odd codes.
                for (int64_t base = 0; base < w.columns; base += 2 * lanes) {
                    for (int64_t l = 0; l < lanes; ++l) {
                        dst[base + l] = src[base + 2 * l];
                        dst[base + lanes + l] = src[base + 2 * l + 1];
                    }
                }
            }
        }
    });
    return prepared;
}

// Converts the scales and biases of `count` consecutive rows starting at `rowIndex`. The
// chunked mxfp4 decoder yields twice each value, so its scales are halved.
void LoadRowScales(const QuantizedMatrices& w, int64_t rowIndex, int count, float* scales, float* biases) {
    const int64_t groups = w.groupsPerRow();
    const bool twiceValues = w.mode == QuantizationMode::mxfp4 && PackedWordCodes(w) == 0;
    const float factor = twiceValues ? 0.5f : 1.0f;
    ScalesToFloat(w.scales, w.scaleType, rowIndex * groups, count * groups, factor, scales);
    if (w.mode == QuantizationMode::affine) {
        ScalesToFloat(w.biases, w.scaleType, rowIndex * groups, count * groups, 1.0f, biases);
    }
}

// Starts fetching the scales and biases of `count` rows from `rowIndex` into cache.
void PrefetchRowScales(const QuantizedMatrices& w, int64_t rowIndex, int64_t count) {
    const int64_t size = kernelScalarSize(w.scaleType);
    const int64_t first = rowIndex * w.groupsPerRow() * size;
    const int64_t bytes = count * w.groupsPerRow() * size;
    for (int64_t offset = 0; offset < bytes; offset += 64) {
        hwy::Prefetch(static_cast<const uint8_t*>(w.scales) + first + offset);
        if (w.biases != nullptr) hwy::Prefetch(static_cast<const uint8_t*>(w.biases) + first + offset);
    }
}

float BiasDot(const float* biases, const float* sums, int64_t groups) {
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
int64_t PrefetchDistance(int64_t rows, int64_t rowBytes) {
    constexpr int64_t kFarthestRowsAhead = int64_t{16} << 10;
    constexpr int64_t kAheadInRow = 2048;
    const int64_t nextRows = rows * rowBytes;
    return nextRows <= kFarthestRowsAhead ? nextRows : kAheadInRow;
}

struct RowBlockContext {
    const QuantizedProduct& product;
    const PreparedX& x;
    const detail::ProductPlan& plan;
};

// x rows that share one decode of a weight row, and weight rows computed together against
// them: two where 32 vector registers hold the sums of a 2 x 4 tile.
constexpr int kXTile = 4;
#if HWY_TARGET == HWY_AVX3
constexpr int kWideRows = 2;
#else
constexpr int kWideRows = 1;
#endif

// Computes weight rows [first, last) of matrix use `use` for its x rows [xFirst, xLast).
// Every result is summed in the same order whatever the tile it is computed in (a lone x row
// against four weight rows or a weight row against four x rows), so the rows a call is given
// and how they are shared out never change a result's bits.
template <class Format>
void ComputeRows(const RowBlockContext& context, const detail::MatrixUse& use, int64_t first, int64_t last,
                 int64_t xFirst, int64_t xLast) {
    constexpr int kRows = 4;
    constexpr int kX = kXTile;
    const QuantizedMatrices w = context.product.weights.matrix(use.matrix);
    const int64_t groups = w.groupsPerRow();
    const int64_t wordsPerRow = w.wordsPerRow();
    const DF df;
    const int64_t chunksPerGroup = w.groupSize / (2 * static_cast<int64_t>(hn::Lanes(df)));
    const bool affine = w.mode == QuantizationMode::affine;
    const bool streamUnits = StreamUnitRows(w);
    const bool generic = affine && w.bits != 4 && w.bits != 8 && !streamUnits;
    const int64_t packedCodes = PackedWordCodes(w);
    const bool e4m3Words = w.mode == QuantizationMode::mxfp8 && e4m3::Applies(w.columns);
    const int64_t e4m3Blocks = w.columns / (e4m3::kCodesPerWord * static_cast<int64_t>(hn::Lanes(df)));
    const int64_t packedBlocks = packedCodes == 0 ? 0 : w.columns / (packedCodes * static_cast<int64_t>(hn::Lanes(df)));
    const GroupDecoder decoder = generic ? GenericDecoder(w.bits) : nullptr;
    // The word-lane kernel reads a vector of scales from each row's first group of a block.
    std::vector<float> scaleBuffer(static_cast<size_t>(2 * kRows * groups) + hn::Lanes(df));
    std::vector<float> decodeBuffer(generic ? static_cast<size_t>(kRows * w.groupSize) : 0);
    float* scaleValues = scaleBuffer.data();
    float* biasValues = scaleBuffer.data() + kRows * groups;
    for (int64_t row = first; row < last;) {
        const int block = static_cast<int>(std::min<int64_t>(kRows, last - row));
        const int64_t rowIndex = row;
        LoadRowScales(w, rowIndex, block, scaleValues, biasValues);
        PrefetchRowScales(w, rowIndex + block, std::min<int64_t>(kRows, last - row - block));
        const uint32_t* rowWords[kRows];
        const uint8_t* rowBytes[kRows];
        RowScales rowScales[kRows];
        const float* rowScaleValues[kRows];
        for (int r = 0; r < block; ++r) {
            rowWords[r] = w.codes + (rowIndex + r) * wordsPerRow;
            rowBytes[r] = reinterpret_cast<const uint8_t*>(rowWords[r]);
            rowScales[r] = {scaleValues + r * groups, affine ? biasValues + r * groups : nullptr};
            rowScaleValues[r] = rowScales[r].scales;
        }
        int64_t xi = xFirst;
        while (xi < xLast) {
            // Four x rows share one decode of each weight row (two weight rows at once where the
            // registers hold their sums); a lone x row takes four weight rows.
            const bool wide = xLast - xi >= kX;
            const int rowsHere = wide ? (kWideRows == 2 && block % 2 == 0 ? 2 : 1) : block;
            const int xHere = wide ? kX : 1;
            for (int r0 = 0; r0 < block; r0 += rowsHere) {
                const float* xs[kX];
                for (int m = 0; m < xHere; ++m) {
                    xs[m] = context.x.row(context.plan.xRows[static_cast<size_t>(use.firstRow + xi + m)]);
                }
                float results[kRows * kX];
                const int64_t ahead = PrefetchDistance(rowsHere, wordsPerRow * 4);
                // Runs kernel<R, MT>(first row of the block, results) over the rows at hand: one or
                // two rows against four x rows, a whole block against one, or a partial block row
                // by row.
                const auto forRows = [&](auto kernel) {
                    if (wide && rowsHere == 2) {
                        kernel.template operator()<2, kX>(r0, results);
                    } else if (wide) {
                        kernel.template operator()<1, kX>(r0, results);
                    } else if (rowsHere == kRows) {
                        kernel.template operator()<kRows, 1>(r0, results);
                    } else {
                        for (int r = 0; r < rowsHere; ++r) kernel.template operator()<1, 1>(r0 + r, results + r);
                    }
                };
                const auto packedDot = [&](auto codes) {
                    forRows([&]<int R, int MT>(int first, float* out) {
                        words::DotRows<decltype(codes), R, MT>(rowWords + first, rowScaleValues + first, xs,
                                                               packedBlocks, w.groupSize, ahead, out);
                    });
                };
                if (packedCodes != 0 && Format::kFourBit) {
                    if constexpr (std::is_same_v<Format, Mxfp4>) {
                        packedDot(words::E2M1Codes{});
                    } else if (w.bits == 2) {
                        packedDot(words::AffineCodes<2>{});
                    } else {
                        packedDot(words::AffineCodes<4>{});
                    }
                } else if (e4m3Words) {
                    forRows([&]<int R, int MT>(int first, float* out) {
                        e4m3::DotRows<R, MT>(rowWords + first, rowScaleValues + first, xs, e4m3Blocks, ahead, out);
                    });
                } else if (streamUnits) {
                    forRows([&]<int R, int MT>(int first, float* out) {
                        StreamUnitDot<R, MT>(w.bits, rowWords + first, rowScaleValues + first, xs, w.columns,
                                             w.groupSize, ahead, out);
                    });
                } else if (generic) {
                    forRows([&]<int R, int MT>(int first, float* out) {
                        DotRowsGeneric<R, MT>(decoder, rowWords + first, rowScales + first, xs, groups, w.groupSize,
                                              decodeBuffer.data(), out);
                    });
                } else {
                    forRows([&]<int R, int MT>(int first, float* out) {
                        DotRows<Format, R, MT>(rowBytes + first, rowScales + first, xs, groups, chunksPerGroup, ahead,
                                               out);
                    });
                }
                // results[r * xHere + m] for weight row r0 + r and x row xi + m.
                for (int r = 0; r < rowsHere; ++r) {
                    for (int m = 0; m < xHere; ++m) {
                        const int64_t planRow = use.firstRow + xi + m;
                        float value = results[r * xHere + m];
                        if (affine) {
                            const int64_t xRow = context.plan.xRows[static_cast<size_t>(planRow)];
                            value += BiasDot(rowScales[r0 + r].biases, context.x.sums(xRow), groups);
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

// Rows per loop task. Tasks are handed out one at a time, so they are kept small enough
// (kTaskBytes of packed codes per x row they serve) for every thread to take several and
// finish within one task of each other, and large enough that taking one costs little.
// Adjacent tasks cover adjacent rows, so the threads together sweep one region of memory.
// Small products spread over the threads too, but never below the minimum task that
// detail::minimumTaskBytes measures (the pool's hand-off time at the kernels' rate, at least
// kFloorTaskBytes): a shorter task takes less time than handing it to another thread (waking
// it, and waiting for it when the machine is busy), so a product of a few such tasks runs
// on fewer threads, and one under the minimum runs on the calling thread alone.
int64_t RowsPerTask(const QuantizedProduct& product, const detail::ProductPlan& plan) {
    constexpr int64_t kTaskBytes = int64_t{128} << 10;
    constexpr int64_t kFloorTaskBytes = int64_t{32} << 10;
    const int64_t kMinimumTaskBytes = detail::minimumTaskBytes(kFloorTaskBytes);
    const QuantizedMatrices& w = product.weights;
    const int64_t rowBytes = std::max<int64_t>(1, w.wordsPerRow() * 4);
    const int64_t uses = std::max<int64_t>(1, static_cast<int64_t>(plan.uses.size()));
    int64_t xRows = 0;
    for (const detail::MatrixUse& use : plan.uses) xRows += use.rowCount;
    const int64_t xRowsPerUse = std::max<int64_t>(1, xRows / uses);
    const int64_t bytesPerRow = rowBytes * xRowsPerUse;
    int64_t perTask = std::max<int64_t>(1, kTaskBytes / bytesPerRow);
    const int64_t threads = detail::parallelism();
    perTask = std::min(perTask, (w.rows * uses + threads - 1) / threads);
    perTask = std::max(perTask, std::min(w.rows, (kMinimumTaskBytes + bytesPerRow - 1) / bytesPerRow));
    return std::max<int64_t>(4, (perTask + 3) / 4 * 4);
}

// One loop task: weight rows [first, last) of a matrix use against its x rows [xFirst, xLast).
struct RowTask {
    size_t use = 0;
    int64_t first = 0;
    int64_t last = 0;
    int64_t xFirst = 0;
    int64_t xLast = 0;
};

// The tasks of a product. Uses of a few x rows (decoding) are cut by weight rows alone, as
// RowsPerTask says. A use of many x rows (a prompt) is cut into blocks of x rows small enough
// to stay in a core's cache while a task sweeps its weight rows past them, so each weight row
// is decoded once per four x rows and read from memory once per block, and x is read from
// cache rather than from memory once per weight row. Task sizes change only which thread
// computes a result, never its value.
std::vector<RowTask> PlanTasks(const QuantizedProduct& product, const detail::ProductPlan& plan, int xTile) {
    constexpr int64_t kXBlockBytes = int64_t{192} << 10;
    constexpr int64_t kTaskMultiplyAdds = int64_t{8} << 20;
    const QuantizedMatrices& w = product.weights;
    const int64_t rows = w.rows;
    int64_t most = 0;
    for (const detail::MatrixUse& use : plan.uses) most = std::max(most, use.rowCount);
    std::vector<RowTask> tasks;
    if (most <= xTile) {
        const int64_t perTask = RowsPerTask(product, plan);
        for (size_t u = 0; u < plan.uses.size(); ++u) {
            for (int64_t first = 0; first < rows; first += perTask) {
                tasks.push_back({u, first, std::min(first + perTask, rows), 0, plan.uses[u].rowCount});
            }
        }
        return tasks;
    }
    const int64_t rowFloats = std::max<int64_t>(w.columns, 1);
    const int64_t blockRows = std::max<int64_t>(xTile, kXBlockBytes / (rowFloats * 4) / xTile * xTile);
    const int64_t threads = detail::parallelism();
    int64_t work = 0;  // weight rows times x blocks over all uses
    for (const detail::MatrixUse& use : plan.uses) work += rows * ((use.rowCount + blockRows - 1) / blockRows);
    const int64_t spread = (work + 4 * threads - 1) / (4 * threads);
    const int64_t sized = kTaskMultiplyAdds / (blockRows * rowFloats);
    const int64_t perTask = std::max<int64_t>(4, (std::min(spread, std::max<int64_t>(sized, 16)) + 3) / 4 * 4);
    for (size_t u = 0; u < plan.uses.size(); ++u) {
        const int64_t count = plan.uses[u].rowCount;
        const int64_t blocks = (count + blockRows - 1) / blockRows;
        const int64_t perBlock = ((count + blocks - 1) / blocks + xTile - 1) / xTile * xTile;
        for (int64_t first = 0; first < rows; first += perTask) {
            for (int64_t x = 0; x < count; x += perBlock) {
                tasks.push_back({u, first, std::min(first + perTask, rows), x, std::min(x + perBlock, count)});
            }
        }
    }
    return tasks;
}

void RunProduct(const QuantizedProduct& product) {
    const detail::ProductPlan plan = detail::planQuantizedProduct(product);
    if (!product.transpose) return detail::runUntransposedProduct(product, plan);
    const QuantizedMatrices& w = product.weights;
    const PreparedX x = PrepareX(product);
    const RowBlockContext context{product, x, plan};
    const std::vector<RowTask> tasks = PlanTasks(product, plan, kXTile);
    // Tasks of a few x rows (decoding) are timed: their rate sizes the least task worth handing
    // to another thread.
    int64_t most = 0;
    for (const detail::MatrixUse& use : plan.uses) most = std::max(most, use.rowCount);
    const bool timed = most <= kXTile;
    const int64_t rowBytes = w.wordsPerRow() * 4;
    auto compute = [&](auto format, int64_t t) {
        using Format = decltype(format);
        const RowTask& task = tasks[static_cast<size_t>(t)];
        const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        ComputeRows<Format>(context, plan.uses[task.use], task.first, task.last, task.xFirst, task.xLast);
        if (timed) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            detail::recordTaskRate((task.last - task.first) * rowBytes * (task.xLast - task.xFirst),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        }
    };
    const auto count = static_cast<int64_t>(tasks.size());
    switch (w.mode) {
        case QuantizationMode::mxfp4:
            return detail::parallelForEach(count, [&](int64_t t) { compute(Mxfp4{}, t); });
        case QuantizationMode::mxfp8:
            return detail::parallelForEach(count, [&](int64_t t) { compute(Mxfp8{}, t); });
        case QuantizationMode::affine:
            if (w.bits == 8) return detail::parallelForEach(count, [&](int64_t t) { compute(Affine8{}, t); });
            // Affine4 is also the (unused) chunk format of the generic widths.
            return detail::parallelForEach(count, [&](int64_t t) { compute(Affine4{}, t); });
    }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor {

HWY_EXPORT(RunProduct);
HWY_EXPORT(TargetName);

const char* quantizedProductTarget() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

void runQuantizedProduct(const QuantizedProduct& product) { HWY_DYNAMIC_DISPATCH(RunProduct)(product); }

}  // namespace tensor
#endif
