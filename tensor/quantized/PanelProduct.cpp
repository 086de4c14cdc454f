// Panels of the quantized product, compiled once per instruction set and chosen at run time.
//
// A task owns one panel: up to panelRows() weight rows of one selected matrix, dequantized
// row by row into this thread's float32 buffer with the chunk decoders of the register
// kernels, then multiplied with every x row selecting that matrix by one single-threaded
// sgemm (the pool runs the tasks). The 4-bit chunk decoders yield each chunk's even codes
// before its odd ones; the panel keeps that order and the x rows are arranged to match, so
// no shuffle is spent on the weights. x rows selecting a matrix are gathered into one dense
// block per matrix, a window of matrices at a time, at most as many rows as x has (so the
// gathered copy never outgrows one float32 copy of x); x rows already dense in float32 are
// used in place.
#include "tensor/quantized/detail/PanelProduct.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "tensor/kernels/Matmul.hpp"
#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS \
    (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif
#include "tensor/kernels/HighwayTargets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/PanelProduct.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "tensor/quantized/detail/ChunkDecode.hpp"

HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

#if HWY_TARGET == HWY_SCALAR

bool PanelsAvailable() { return false; }
void RunPanels(const QuantizedProduct&, const detail::ProductPlan&, const std::vector<detail::MatrixUse>&) {}

#else

bool PanelsAvailable() { return true; }

// How a matrix's rows are decoded: chunk formats (4-bit ones in even/odd order) or the
// generic group decoder of the other affine widths (natural order).
enum class PanelCodes { affine4, affine8, mxfp4, mxfp8, generic };

PanelCodes CodesOf(const QuantizedMatrices& w) {
    switch (w.mode) {
        case QuantizationMode::mxfp4:
            return PanelCodes::mxfp4;
        case QuantizationMode::mxfp8:
            return PanelCodes::mxfp8;
        case QuantizationMode::affine:
            break;
    }
    if (w.bits == 4) return PanelCodes::affine4;
    if (w.bits == 8) return PanelCodes::affine8;
    return PanelCodes::generic;
}

bool EvenOddOrder(PanelCodes codes) { return codes == PanelCodes::affine4 || codes == PanelCodes::mxfp4; }

// Row `row` of the concatenated matrices as float32 values in panel order. `scales` and
// `biases` are the row's per-group values already converted; the chunk decoders of mxfp4
// yield twice each value and those of mxfp8 the value times 2^-8, both undone exactly before
// the scale is applied.
template <class Format>
void DequantizeChunks(const uint8_t* codes, const float* scales, const float* biases, int64_t groups, int groupSize,
                      float* out) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
    const size_t chunkCodes = 2 * lanes;
    const size_t chunkBytes = ChunkBytes<Format>();
    const size_t chunksPerGroup = static_cast<size_t>(groupSize) / chunkCodes;
    VF undo = hn::Set(df, 1.0f);
    if constexpr (std::is_same_v<Format, Mxfp4>) undo = hn::Set(df, 0.5f);
    if constexpr (std::is_same_v<Format, Mxfp8>) undo = hn::Set(df, 256.0f);
    for (int64_t g = 0; g < groups; ++g) {
        const VF scale = hn::Set(df, scales[g]);
        const VF bias = hn::Set(df, biases != nullptr ? biases[g] : 0.0f);
        for (size_t c = 0; c < chunksPerGroup; ++c) {
            VF a, b;
            Format::Decode(codes, a, b);
            codes += chunkBytes;
            if constexpr (std::is_same_v<Format, Affine4> || std::is_same_v<Format, Affine8>) {
                a = hn::MulAdd(a, scale, bias);
                b = hn::MulAdd(b, scale, bias);
            } else {
                a = hn::Mul(hn::Mul(a, undo), scale);
                b = hn::Mul(hn::Mul(b, undo), scale);
            }
            hn::StoreU(a, df, out);
            hn::StoreU(b, df, out + lanes);
            out += chunkCodes;
        }
    }
}

// The other affine widths: each group decoded to its codes, then scale * code + bias.
void DequantizeGeneric(GroupDecoder decode, const uint32_t* words, const float* scales, const float* biases,
                       int64_t groups, int groupSize, float* out) {
    const DF df;
    const size_t lanes = hn::Lanes(df);
    for (int64_t g = 0; g < groups; ++g) {
        float* values = out + g * groupSize;
        decode(words, g, groupSize, values);
        const VF scale = hn::Set(df, scales[g]);
        const VF bias = hn::Set(df, biases[g]);
        for (size_t i = 0; i < static_cast<size_t>(groupSize); i += lanes) {
            hn::StoreU(hn::MulAdd(hn::LoadU(df, values + i), scale, bias), df, values + i);
        }
    }
}

// Rows [first, first + count) of matrix `matrix` into `panel` (count x columns, dense).
void DequantizePanel(const QuantizedMatrices& w, PanelCodes codes, int64_t matrix, int64_t first, int64_t count,
                     float* scaleBuffer, float* panel) {
    const int64_t groups = w.groupsPerRow();
    const bool affine = w.mode == QuantizationMode::affine;
    float* scales = scaleBuffer;
    float* biases = affine ? scaleBuffer + groups : nullptr;
    const GroupDecoder generic = codes == PanelCodes::generic ? GenericDecoder(w.bits) : nullptr;
    for (int64_t r = 0; r < count; ++r) {
        const int64_t rowIndex = matrix * w.rows + first + r;
        ScalesToFloat(w.scales, w.scaleType, rowIndex * groups, groups, 1.0f, scales);
        if (affine) ScalesToFloat(w.biases, w.scaleType, rowIndex * groups, groups, 1.0f, biases);
        const uint32_t* words = w.codes + rowIndex * w.wordsPerRow();
        const auto* bytes = reinterpret_cast<const uint8_t*>(words);
        float* out = panel + r * w.columns;
        switch (codes) {
            case PanelCodes::affine4:
                DequantizeChunks<Affine4>(bytes, scales, biases, groups, w.groupSize, out);
                break;
            case PanelCodes::affine8:
                DequantizeChunks<Affine8>(bytes, scales, biases, groups, w.groupSize, out);
                break;
            case PanelCodes::mxfp4:
                DequantizeChunks<Mxfp4>(bytes, scales, nullptr, groups, w.groupSize, out);
                break;
            case PanelCodes::mxfp8:
                DequantizeChunks<Mxfp8>(bytes, scales, nullptr, groups, w.groupSize, out);
                break;
            case PanelCodes::generic:
                DequantizeGeneric(generic, words, scales, biases, groups, w.groupSize, out);
                break;
        }
    }
}

// x row `row` as float32 in panel order.
void ArrangeXRow(const QuantizedProduct& product, bool evenOdd, int64_t row, float* natural, float* out) {
    const DF df;
    const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
    const int64_t k = product.weights.columns;
    if (!evenOdd) {
        loadScalars(product.x, product.xType, row * k, k, out);
        return;
    }
    loadScalars(product.x, product.xType, row * k, k, natural);
    for (int64_t base = 0; base < k; base += 2 * lanes) {
        for (int64_t l = 0; l < lanes; ++l) {
            out[base + l] = natural[base + 2 * l];
            out[base + lanes + l] = natural[base + 2 * l + 1];
        }
    }
}

// This thread's float32 scratch, grown on demand and kept between products while it stays
// at most kKeptFloats, 4 MiB as the matrix products' own scratch (a larger one is freed by the
// next call that needs no more than that). A panel is at most 2 MiB.
float* ThreadScratch(size_t floats) {
    constexpr size_t kKeptFloats = size_t{1} << 20;
    struct Scratch {
        std::unique_ptr<float[]> data;
        size_t capacity = 0;
    };
    thread_local Scratch scratch;
    if (scratch.capacity < floats || (scratch.capacity > kKeptFloats && floats <= kKeptFloats)) {
        scratch.data.reset(new float[floats]);
        scratch.capacity = floats;
    }
    return scratch.data.get();
}

// Where a matrix use finds its x rows (dense, row stride K) and puts its results.
struct UseLayout {
    const float* x = nullptr;
    float* out = nullptr;  // null: results are scattered to plan.outRows
    int64_t outStride = 0;
};

// Whether a size or stride can be handed to BLAS.
bool FitsBlas(int64_t value) { return value <= std::numeric_limits<blasint>::max(); }

// Whether entries [first, first + count) of `values` step by a constant `stride`.
template <class T>
bool EvenlySpaced(const T* values, int64_t count, int64_t& stride) {
    stride = count > 1 ? static_cast<int64_t>(values[1] - values[0]) : 0;
    for (int64_t i = 1; i < count; ++i) {
        if (static_cast<int64_t>(values[i] - values[i - 1]) != stride) return false;
    }
    return true;
}

void RunPanels(const QuantizedProduct& product, const detail::ProductPlan& plan,
               const std::vector<detail::MatrixUse>& uses) {
    const QuantizedMatrices& w = product.weights;
    const PanelCodes codes = CodesOf(w);
    const bool evenOdd = EvenOddOrder(codes);
    const int64_t k = w.columns;
    const int64_t n = w.rows;
    const int64_t perPanel = detail::panelRows(k, n, static_cast<int64_t>(uses.size()));
    const int64_t panels = (n + perPanel - 1) / perPanel;
    const int64_t xRowsTotal = product.xMatrices * product.xRows;
    kernels::useCallingThreadForBlas();

    size_t next = 0;
    std::vector<float> gathered;
    while (next < uses.size()) {
        // A window of uses whose gathered rows fit one copy of x (always at least one use).
        size_t end = next;
        int64_t windowRows = 0;
        std::vector<UseLayout> layouts;
        std::vector<int64_t> gatherAt;  // row of `gathered` where each use's rows start, or -1
        int64_t gatherRows = 0;
        while (end < uses.size()) {
            const detail::MatrixUse& use = uses[end];
            const int64_t* xRows = plan.xRows.data() + use.firstRow;
            int64_t xStride = 0;
            const bool inPlace = product.xType == KernelScalar::float32 && !evenOdd &&
                                 EvenlySpaced(xRows, use.rowCount, xStride) && (use.rowCount == 1 || xStride == 1);
            const int64_t needs = inPlace ? 0 : use.rowCount;
            if (end > next && gatherRows + needs > xRowsTotal) break;
            UseLayout layout;
            if (inPlace) layout.x = static_cast<const float*>(product.x) + xRows[0] * k;
            gatherAt.push_back(inPlace ? -1 : gatherRows);
            gatherRows += needs;
            int64_t outStride = 0;
            float* const* outRows = plan.outRows.data() + use.firstRow;
            if (EvenlySpaced(outRows, use.rowCount, outStride) && (use.rowCount == 1 || outStride >= n) &&
                FitsBlas(outStride)) {
                layout.out = outRows[0];
                layout.outStride = use.rowCount == 1 ? n : outStride;
            }
            layouts.push_back(layout);
            windowRows += use.rowCount;
            ++end;
        }
        (void)windowRows;
        // Gather (and arrange) the x rows of the window's uses.
        gathered.resize(static_cast<size_t>(gatherRows * k));
        std::vector<std::pair<int64_t, int64_t>> copies;  // (x row, gathered row)
        copies.reserve(static_cast<size_t>(gatherRows));
        for (size_t u = next; u < end; ++u) {
            const int64_t at = gatherAt[u - next];
            if (at < 0) continue;
            for (int64_t i = 0; i < uses[u].rowCount; ++i) {
                copies.emplace_back(plan.xRows[static_cast<size_t>(uses[u].firstRow + i)], at + i);
            }
            layouts[u - next].x = gathered.data() + at * k;
        }
        constexpr int64_t kRowsPerCopyTask = 16;
        detail::parallelFor(
            (static_cast<int64_t>(copies.size()) + kRowsPerCopyTask - 1) / kRowsPerCopyTask, [&](int64_t task) {
                std::vector<float> natural(evenOdd ? static_cast<size_t>(k) : 0);
                const int64_t first = task * kRowsPerCopyTask;
                const int64_t last = std::min<int64_t>(first + kRowsPerCopyTask, static_cast<int64_t>(copies.size()));
                for (int64_t c = first; c < last; ++c) {
                    const auto [xRow, at] = copies[static_cast<size_t>(c)];
                    ArrangeXRow(product, evenOdd, xRow, natural.data(), gathered.data() + at * k);
                }
            });
        // One task per (use, panel).
        const int64_t windowUses = static_cast<int64_t>(end - next);
        detail::parallelForEach(windowUses * panels, [&](int64_t task) {
            const size_t u = next + static_cast<size_t>(task / panels);
            const detail::MatrixUse& use = uses[u];
            const UseLayout& layout = layouts[u - next];
            const int64_t first = (task % panels) * perPanel;
            const int64_t count = std::min(perPanel, n - first);
            const int64_t m = use.rowCount;
            const size_t panelFloats = static_cast<size_t>(perPanel * k);
            const size_t scaleFloats = static_cast<size_t>(2 * w.groupsPerRow());
            const size_t resultFloats = layout.out != nullptr ? 0 : static_cast<size_t>(m * perPanel);
            float* panel = ThreadScratch(panelFloats + scaleFloats + resultFloats);
            float* scaleBuffer = panel + panelFloats;
            float* result = layout.out != nullptr ? layout.out + first : scaleBuffer + scaleFloats;
            const int64_t ldc = layout.out != nullptr ? layout.outStride : count;
            DequantizePanel(w, codes, use.matrix, first, count, scaleBuffer, panel);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(count),
                        static_cast<blasint>(k), 1.0f, layout.x, static_cast<blasint>(k), panel,
                        static_cast<blasint>(k), 0.0f, result, static_cast<blasint>(ldc));
            if (layout.out == nullptr) {
                for (int64_t i = 0; i < m; ++i) {
                    std::memcpy(plan.outRows[static_cast<size_t>(use.firstRow + i)] + first, result + i * count,
                                static_cast<size_t>(count) * sizeof(float));
                }
            }
        });
        next = end;
    }
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::detail {

HWY_EXPORT(RunPanels);
HWY_EXPORT(PanelsAvailable);

int64_t panelRows(int64_t columns, int64_t rows, int64_t matrices) {
    // A panel fits a core's share of cache, and a product makes at least about kTasks panels so
    // that the pool's threads all take part. Both depend on the shapes only, never on the
    // machine, so a product rounds the same everywhere.
    constexpr int64_t kPanelBytes = int64_t{2} << 20;
    constexpr int64_t kTasks = 16;
    const int64_t fitting = kPanelBytes / (std::max<int64_t>(columns, 1) * int64_t{sizeof(float)});
    const int64_t largest = std::clamp<int64_t>(fitting / 16 * 16, 16, 256);
    const int64_t spread = (rows * std::max<int64_t>(matrices, 1) + kTasks - 1) / kTasks;
    return std::clamp<int64_t>((spread + 15) / 16 * 16, 16, largest);
}

bool panelsPay(const QuantizedMatrices& w, int64_t xRows) {
    // sgemm takes int sizes; an empty inner axis has nothing to multiply.
    constexpr int64_t kLargestBlas = std::numeric_limits<blasint>::max();
    if (w.columns == 0 || w.columns > kLargestBlas || w.rows > kLargestBlas || xRows > kLargestBlas) return false;
    // Measured (quantized-bench --prefill, crossover): the register kernels decode each weight
    // row once per four x rows and stay ahead up to about 16 rows in every format; from about
    // 24 rows the panels' sgemm wins. A fixed count, so the path never depends on timing.
    constexpr int64_t kPanelRows = 20;
    return xRows >= kPanelRows && HWY_DYNAMIC_DISPATCH(PanelsAvailable)();
}

void runPanelProduct(const QuantizedProduct& product, const ProductPlan& plan, const std::vector<MatrixUse>& uses) {
    HWY_DYNAMIC_DISPATCH(RunPanels)(product, plan, uses);
}

}  // namespace tensor::detail
#endif
