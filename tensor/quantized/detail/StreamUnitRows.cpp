// Rows of 3-, 5- and 6-bit affine codes made of whole blocks of 32-code units, read a unit
// per lane (BitStreamDot.hpp); AVX-512 only, other instruction sets read them as natural codes.
#include "tensor/quantized/detail/ProductTargets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/detail/StreamUnitRows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "tensor/quantized/detail/BitStreamDot.hpp"
#include "tensor/quantized/detail/RowTiles.hpp"

#if HWY_TARGET == HWY_AVX3
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

template <int BITS>
struct StreamUnitKernel {
    static constexpr int kWideRows = kSplitSumsWideRows;
    int64_t units;
    int64_t unitCodes;
    int groupSize;
    template <int R, int MT>
    void Dot(const RowBlock& rows, int first, const float* const* xs, int64_t begin, int64_t end, int64_t ahead,
             float* sums) const {
        units::DotRows<BITS, R, MT>(rows.words + first, rows.scaleValues + first, xs, begin, end, groupSize, ahead,
                                    sums);
    }
};

void ComputeStreamUnitRows(const RowBlockContext& context, const RowTask& task) {
    const QuantizedMatrices& w = context.product.weights;
    const int64_t blocks = w.columns / units::kBlockCodes;
    const auto run = [&](auto kernel) { ComputeRows(context, kernel, task); };
    switch (w.bits) {
        case 3:
            return run(StreamUnitKernel<3>{blocks, units::kBlockCodes, w.groupSize});
        case 5:
            return run(StreamUnitKernel<5>{blocks, units::kBlockCodes, w.groupSize});
        default:
            return run(StreamUnitKernel<6>{blocks, units::kBlockCodes, w.groupSize});
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET == HWY_AVX3
