// The product with weights stored (K, N) (x . W): per selected matrix and block of output
// columns, each weight row is dequantized in registers (float32, never rounded) and added, times
// its x value, into every output row using it, in the order of K. Each step is the portable
// path's own float32 operation (a product, then a sum), so the results are its bytes on every
// instruction set. Compiled once per instruction set.
#include "tensor/quantized/detail/ProductTargets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/detail/UntransposedRows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <vector>

#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"
#include "tensor/quantized/detail/NaturalCodeDot.hpp"
#include "tensor/quantized/detail/ParallelFor.hpp"
#include "tensor/quantized/detail/PortableProduct.hpp"
#include "tensor/quantized/detail/ProductKernels.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

#if HWY_MAX_BYTES >= 32

// A product the compiler must round and keep as it is (these targets are x86 vectors): without
// it, a product and the sum after it may be fused into one multiply-add, which rounds once.
HWY_INLINE VF Rounded(VF v) {
    asm("" : "+v"(v.raw));
    return v;
}

// Decoded values of a row's codes, L at a time: affine codes as themselves, E2M1 and E4M3 as
// their exact values.
template <QuantizationMode kMode, int BITS>
struct ColumnValues {
    natural::CodeLanes<BITS> lanes;
    HWY_INLINE VF At(const uint8_t* row, int64_t column, int64_t rowBytes, uint8_t* tail) const {
        const DF df;
        const DU du;
        const DI di;
        if constexpr (kMode == QuantizationMode::affine) {
            return natural::DecodeAt(lanes, row, column * BITS / 8, rowBytes, tail);
        }
        const VU codes = natural::CodesAt(lanes, row, column * BITS / 8, rowBytes, tail);
        if constexpr (kMode == QuantizationMode::mxfp4) {
            // Bits 0-2 index the magnitudes (the table's first eight values), bit 3 is the sign.
            const auto index = hn::IndicesFromVec(df, hn::BitCast(di, hn::And(codes, hn::Set(du, 7u))));
            const VF magnitude = hn::TableLookupLanes(hn::LoadU(df, e2m1Values.data()), index);
            return hn::Xor(magnitude, hn::BitCast(df, hn::ShiftLeft<28>(hn::And(codes, hn::Set(du, 8u)))));
        } else {
            // The exponent and mantissa bits at the top of a float32's: the E4M3 value times
            // 2^-120 exactly (subnormals included), then scaled back by a power of two.
            const VF scaled = hn::BitCast(df, hn::ShiftLeft<20>(hn::And(codes, hn::Set(du, 0x7Fu))));
            const VF magnitude = hn::Mul(scaled, hn::Set(df, 0x1p120f));
            return hn::Or(magnitude, hn::BitCast(df, hn::ShiftLeft<24>(hn::And(codes, hn::Set(du, 0x80u)))));
        }
    }
};

template <class Values>
void AccumulateColumns(const QuantizedProduct& product, const detail::ProductPlan& plan, const std::vector<float>& x,
                       int64_t columnsPerTask) {
    const QuantizedMatrices& w = product.weights;
    const int64_t k = w.rows;
    const int64_t n = w.columns;
    const int64_t groups = w.groupsPerRow();
    const int64_t rowBytes = w.wordsPerRow() * 4;
    const bool affine = w.mode == QuantizationMode::affine;
    const int64_t blocks = (n + columnsPerTask - 1) / columnsPerTask;
    detail::parallelFor(static_cast<int64_t>(plan.uses.size()) * blocks, [&](int64_t task) {
        const DF df;
        const int64_t lanes = static_cast<int64_t>(hn::Lanes(df));
        const Values values;
        alignas(16) uint8_t tail[16];
        // Whole groups: the block starts at a group and holds a multiple of the group size.
        const auto [use, first, count] = detail::startColumnBlock(plan, task, blocks, columnsPerTask, n);
        std::vector<float> row(static_cast<size_t>(count));
        const QuantizedMatrices matrix = w.matrix(use.matrix);
        for (int64_t inner = 0; inner < k; ++inner) {
            const int64_t rowIndex = inner;
            const auto* bytes = reinterpret_cast<const uint8_t*>(matrix.codes + rowIndex * w.wordsPerRow());
            for (int64_t column = first; column < first + count; column += w.groupSize) {
                const int64_t group = rowIndex * groups + column / w.groupSize;
                const VF scale = hn::Set(df, loadScalar(matrix.scales, w.scaleType, group));
                const VF bias = hn::Set(df, affine ? loadScalar(matrix.biases, w.scaleType, group) : 0.0f);
                for (int64_t j = column; j < column + w.groupSize; j += lanes) {
                    const VF weight = Rounded(hn::Mul(scale, values.At(bytes, j, rowBytes, tail)));
                    hn::StoreU(affine ? hn::Add(weight, bias) : weight, df, row.data() + (j - first));
                }
            }
            for (int64_t r = 0; r < use.rowCount; ++r) {
                const float xv = x[static_cast<size_t>(plan.xRows[static_cast<size_t>(use.firstRow + r)] * k + inner)];
                const VF xs = hn::Set(df, xv);
                float* out = plan.outRows[static_cast<size_t>(use.firstRow + r)] + first;
                for (int64_t j = 0; j < count; j += lanes) {
                    const VF term = Rounded(hn::Mul(xs, hn::LoadU(df, row.data() + j)));
                    hn::StoreU(hn::Add(hn::LoadU(df, out + j), term), df, out + j);
                }
            }
        }
    });
}

void RunUntransposed(const QuantizedProduct& product, const detail::ProductPlan& plan) {
    const QuantizedMatrices& w = product.weights;
    const std::vector<float> x = detail::xAsFloat(product);
    const int64_t columnsPerTask = detail::rowsPerTask(w.columns, static_cast<int64_t>(plan.uses.size()), w.groupSize);
    const auto run = [&](auto values) { AccumulateColumns<decltype(values)>(product, plan, x, columnsPerTask); };
    constexpr auto affine = QuantizationMode::affine;
    switch (w.mode) {
        case QuantizationMode::mxfp4:
            return run(ColumnValues<QuantizationMode::mxfp4, 4>{});
        case QuantizationMode::mxfp8:
            return run(ColumnValues<QuantizationMode::mxfp8, 8>{});
        case QuantizationMode::affine:
            break;
    }
    switch (w.bits) {
        case 2:
            return run(ColumnValues<affine, 2>{});
        case 3:
            return run(ColumnValues<affine, 3>{});
        case 4:
            return run(ColumnValues<affine, 4>{});
        case 5:
            return run(ColumnValues<affine, 5>{});
        case 6:
            return run(ColumnValues<affine, 6>{});
        default:
            return run(ColumnValues<affine, 8>{});
    }
}

#else  // narrower vectors read the codes one at a time

void RunUntransposed(const QuantizedProduct& product, const detail::ProductPlan& plan) {
    detail::runUntransposedProduct(product, plan);
}

#endif  // HWY_MAX_BYTES >= 32

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR
