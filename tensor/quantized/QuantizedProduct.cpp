// Vector kernels of the quantized product, compiled once per instruction set and chosen at
// run time: the product's plan, x prepared once per call in the lane order the weights' kernel
// reads, and the loop tasks, each computed by the kernel of the weights' format (ProductKernels.hpp
// names them; each lives in a unit of its own under detail/). Each weight row is decoded straight
// from its packed codes in registers.
#include "tensor/quantized/QuantizedProduct.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"
#include "tensor/quantized/detail/PortableProduct.hpp"
#include "tensor/quantized/detail/ProductPlan.hpp"
#include "tensor/quantized/detail/ProductTargets.hpp"
#include "tensor/quantized/detail/TaskSize.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/QuantizedProduct.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "tensor/quantized/detail/E4M3WordDot.hpp"
#include "tensor/quantized/detail/NaturalCodeDot.hpp"
#include "tensor/quantized/detail/PackedWordDot.hpp"
#include "tensor/quantized/detail/ProductKernels.hpp"
#include "tensor/quantized/detail/RowTiles.hpp"

HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

#if HWY_TARGET == HWY_SCALAR

void RunProduct(const QuantizedProduct& product) { runQuantizedProductPortable(product); }
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

#else

// The sum of each group of `groupSize` values of `row`, value after value from the group's first:
// eight groups at a time, whose sums do not wait on each other, each in the order of one group alone.
void GroupSums(const float* row, int64_t groups, int64_t groupSize, float* sums) {
    constexpr int64_t kChains = 8;
    int64_t g = 0;
    for (; g + kChains <= groups; g += kChains) {
        float chain[kChains] = {};
        const float* first = row + g * groupSize;
        for (int64_t j = 0; j < groupSize; ++j) {
#pragma GCC unroll 8
            for (int64_t c = 0; c < kChains; ++c) chain[c] += first[c * groupSize + j];
        }
        std::copy(chain, chain + kChains, sums + g);
    }
    for (; g < groups; ++g) {
        float sum = 0.0f;
        for (int64_t j = g * groupSize; j < (g + 1) * groupSize; ++j) sum += row[j];
        sums[g] = sum;
    }
}

// x rows in the lane order of `w`'s kernel, row by row on the pool (each row on its own, so
// the values never depend on how the rows are shared out): prepared row i is x row
// sourceRows[i], or x row i when `sourceRows` is empty.
PreparedX PrepareX(const QuantizedProduct& product, const std::vector<int64_t>& sourceRows) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const QuantizedMatrices& w = product.weights;
    PreparedX prepared;
    prepared.columns = w.columns;
    // Rows spaced a little more than their length apart: rows a power of two of bytes long would
    // all fall in the same few sets of the first-level cache, where an x tile's rows are read together.
    // The spacing is a whole number of cache lines.
    prepared.stride = (w.columns + 15) / 16 * 16 + 128;
    prepared.groups = w.groupsPerRow();
    const int64_t rows =
        sourceRows.empty() ? product.xMatrices * product.xRows : static_cast<int64_t>(sourceRows.size());
    const bool affine = w.mode == QuantizationMode::affine;
    const RowKernel kernel = RowKernelOf(w);
    const int64_t codesPerWord = PackedWordCodes(w);
    // Only the chunks of 4-bit codes and the word-lane kernels read x in another order.
    const bool natural = kernel == RowKernel::naturalCodes || (kernel == RowKernel::chunks && w.bits != 4);
    // The rows, then (affine) their group sums, in one block.
    const int64_t valueCount = rows * prepared.stride;
    const int64_t total = valueCount + (affine ? rows * prepared.groups : 0);
    // Rows start on a cache line: a vector read of x then never spans two lines (half the reads
    // of a block only 16-byte aligned would, and each such read costs two).
    constexpr int64_t kLineFloats = 16;
    float* block = nullptr;
    if (product.scratch != nullptr) {
        block = product.scratch->floats(total + kLineFloats);
    } else {
        block = prepared.owned.take(total + kLineFloats, rows);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    prepared.values = block + ((kLineFloats * sizeof(float) - address % (kLineFloats * sizeof(float))) %
                               (kLineFloats * sizeof(float))) /
                                  sizeof(float);
    prepared.groupSums = prepared.values + valueCount;
    constexpr int64_t kRowsPerTask = 8;
    detail::parallelFor((rows + kRowsPerTask - 1) / kRowsPerTask, [&](int64_t task) {
        const std::unique_ptr<float[]> buffer =
            natural ? nullptr : std::make_unique_for_overwrite<float[]>(static_cast<size_t>(w.columns));
        for (int64_t i = task * kRowsPerTask; i < std::min(rows, (task + 1) * kRowsPerTask); ++i) {
            float* dst = prepared.values + i * prepared.stride;
            float* src = natural ? dst : buffer.get();
            const int64_t source = sourceRows.empty() ? i : sourceRows[static_cast<size_t>(i)];
            loadScalars(product.x, product.xType, source * w.columns, w.columns, src);
            if (affine) GroupSums(src, prepared.groups, w.groupSize, prepared.groupSums + i * prepared.groups);
            if (w.mode == QuantizationMode::mxfp8) {
                for (int64_t j = 0; j < w.columns; ++j) src[j] *= 256.0f;
            }
            if (kernel == RowKernel::naturalCodes) natural::PlaceRow(dst, w.columns, w.bits);
            if (natural) continue;
            if (kernel == RowKernel::e4m3Words) {
                e4m3::ArrangeRow(src, w.columns, dst);
            } else if (kernel == RowKernel::streamUnits) {
                words::ArrangeRow(src, w.columns, 32, dst);
            } else if (kernel == RowKernel::packedWords) {
                const bool placed = affine && words::AffineCodes<2>::kPlacedX;
                const float scale = affine ? 1.0f : words::E2M1Codes::kXScale;
                words::ArrangeRow(src, w.columns, codesPerWord, dst, placed ? w.bits : 0, scale);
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

// Rows per loop task. Tasks are handed out one at a time, so they are kept small enough
// (kTaskBytes of packed codes per x row they serve) for every thread to take several and
// finish within one task of each other, and large enough that taking one costs little.
// Adjacent tasks cover adjacent rows, so the threads together sweep one region of memory.
// Small products spread over the threads too, but never below the minimum task that
// detail::minimumTaskBytes measures (the pool's hand-off time at the kernels' rate, at least
// kFloorTaskBytes): a shorter task takes less time than handing it to another thread (waking
// it, and waiting for it when the machine is busy), so a product of a few such tasks runs
// on fewer threads, and one under the minimum runs on the calling thread alone.
// The minimum never exceeds kTaskBytes: tasks are handed out one at a time, so a task no helper
// has taken yet is the calling thread's next, and a helper that wakes late costs the product
// nothing. The measured hand-off time follows the slowest joins of every loop on the pool
// (a parked worker woken on a busy machine joins milliseconds late), and a minimum grown from it
// would leave a product of megabytes on one or two threads.
int64_t RowsPerTask(const QuantizedProduct& product, const detail::ProductPlan& plan) {
    constexpr int64_t kTaskBytes = int64_t{128} << 10;
    constexpr int64_t kFloorTaskBytes = int64_t{32} << 10;
    const int64_t kMinimumTaskBytes = std::min(kTaskBytes, detail::minimumTaskBytes(kFloorTaskBytes));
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

// The tasks of a product. Uses of a few x rows (decoding) are cut by weight rows alone, as
// RowsPerTask says. Uses of many x rows (a prompt) are cut into blocks of weight rows and of x
// rows: a block of weight rows small enough to stay in a core's second-level cache while the
// task passes every tile of its x rows over it (ComputeTileRows), so each weight row is read from
// memory once per block of x rows (a block of x rows that stays in that cache too, or twice as
// many for kernels that decode a slice of weight rows once for all of them, which then share
// each decode); the blocks are halved, weight rows first, until every pool
// thread has several tasks to take, so that threads slowed by others on a busy machine cost the
// product little, but never below the least task worth handing over. Task sizes change only
// which thread computes a result, never its value.
std::vector<RowTask> PlanTasks(const QuantizedProduct& product, const detail::ProductPlan& plan, int xTile) {
    constexpr int64_t kTaskWeightBytes = int64_t{128} << 10;
    constexpr int64_t kTaskXRows = 64;
    constexpr int64_t kTasksPerThread = 8;
    constexpr int64_t kLeastTaskMultiplyAdds = int64_t{1} << 20;
    const QuantizedMatrices& w = product.weights;
    const int64_t taskXRows = SharesDecodedSlices(w) ? 2 * kTaskXRows : kTaskXRows;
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
    const auto roundUp = [](int64_t value, int64_t multiple) { return (value + multiple - 1) / multiple * multiple; };
    const int64_t rowBytes = std::max<int64_t>(1, w.wordsPerRow() * 4);
    const int64_t inner = std::max<int64_t>(1, w.columns);
    int64_t weightRows = std::clamp<int64_t>(kTaskWeightBytes / rowBytes / 4 * 4, 4, roundUp(rows, 4));
    int64_t xRows = std::min(roundUp(most, xTile), taskXRows);
    const auto count = [&](int64_t perTask, int64_t xPerTask) {
        int64_t total = 0;
        for (const detail::MatrixUse& use : plan.uses) {
            total += (rows + perTask - 1) / perTask * ((use.rowCount + xPerTask - 1) / xPerTask);
        }
        return total;
    };
    const int64_t wanted = kTasksPerThread * detail::parallelism();
    while (count(weightRows, xRows) < wanted) {
        const int64_t fewerRows = roundUp(weightRows / 2, 4);
        const int64_t fewerX = roundUp(xRows / 2, xTile);
        if (weightRows > 8 && fewerRows * xRows * inner >= kLeastTaskMultiplyAdds) {
            weightRows = fewerRows;
        } else if (xRows > 4 * xTile && weightRows * fewerX * inner >= kLeastTaskMultiplyAdds) {
            xRows = fewerX;
        } else {
            break;
        }
    }
    // x blocks outermost: the threads working at one time share the x rows they read.
    for (size_t u = 0; u < plan.uses.size(); ++u) {
        const int64_t useRows = plan.uses[u].rowCount;
        for (int64_t x = 0; x < useRows; x += xRows) {
            for (int64_t first = 0; first < rows; first += weightRows) {
                tasks.push_back({u, first, std::min(first + weightRows, rows), x, std::min(x + xRows, useRows)});
            }
        }
    }
    return tasks;
}

// Computes one task with the kernel that reads the weights' rows.
void ComputeTask(RowKernel kernel, const RowBlockContext& context, const RowTask& task) {
    switch (kernel) {
        case RowKernel::packedWords:
            return ComputePackedWordRows(context, task);
        case RowKernel::e4m3Words:
            return ComputeE4M3Rows(context, task);
        case RowKernel::streamUnits:
#if HWY_TARGET == HWY_AVX3
            return ComputeStreamUnitRows(context, task);
#else
            break;
#endif
        case RowKernel::naturalCodes:
            return ComputeNaturalCodeRows(context, task);
        case RowKernel::chunks:
            return ComputeChunkRows(context, task);
    }
}

// The x rows a product's pairs read, when they are not all of x: each in the order of its first
// use, with the plan's rows renumbered to index them. A product over some rows of a long prompt
// (a few experts' rows of it, say, however many pairs read them) then prepares only those rows,
// not the whole prompt, and its caller need not gather them first.
std::vector<int64_t> UsedRows(const QuantizedProduct& product, detail::ProductPlan& plan) {
    const int64_t rows = product.xMatrices * product.xRows;
    if (rows <= 1) return {};
    std::vector<int64_t> slot(static_cast<size_t>(rows), -1);
    std::vector<int64_t> used;
    for (const int64_t row : plan.xRows) {
        int64_t& s = slot[static_cast<size_t>(row)];
        if (s < 0) {
            s = static_cast<int64_t>(used.size());
            used.push_back(row);
        }
    }
    // Every row read (a decode, a whole prompt): they are prepared in place order.
    if (static_cast<int64_t>(used.size()) == rows) return {};
    for (int64_t& row : plan.xRows) row = slot[static_cast<size_t>(row)];
    return used;
}

void RunProduct(const QuantizedProduct& product) {
    detail::ProductPlan plan = detail::planQuantizedProduct(product);
    if (!product.transpose) return RunUntransposed(product, plan);
    const QuantizedMatrices& w = product.weights;
    const std::vector<int64_t> used = UsedRows(product, plan);
    const PreparedX x = PrepareX(product, used);
    // One product's tasks share a few blocks: the caller's scratch keeps them for its next
    // products when it keeps any; otherwise they go when the call returns.
    detail::TaskBlocks ownBlocks;
    detail::TaskBlocks* kept = product.scratch != nullptr ? product.scratch->taskBlocks() : nullptr;
    const RowBlockContext context{product, x, plan, kept != nullptr ? kept : &ownBlocks};
    const std::vector<RowTask> tasks = PlanTasks(product, plan, kXTile);
    const RowKernel kernel = RowKernelOf(w);
    // Tasks of a few x rows (decoding) are timed: their rate sizes the least task worth handing
    // to another thread.
    int64_t most = 0;
    for (const detail::MatrixUse& use : plan.uses) most = std::max(most, use.rowCount);
    const bool timed = most <= kXTile;
    const int64_t rowBytes = w.wordsPerRow() * 4;
    detail::parallelForEach(static_cast<int64_t>(tasks.size()), [&](int64_t t) {
        const RowTask& task = tasks[static_cast<size_t>(t)];
        const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        ComputeTask(kernel, context, task);
        if (timed) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            detail::recordTaskRate((task.last - task.first) * rowBytes * (task.xLast - task.xFirst),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        }
    });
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
