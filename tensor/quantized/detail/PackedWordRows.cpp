// Rows of 2- and 4-bit affine codes made of whole blocks of packed words, read a word per lane
// (PackedWordDot.hpp); compiled once per instruction set. E2M1 rows have a unit of their own
// (E2M1WordRows.cpp), which keeps each unit's compile time short.
#include "tensor/quantized/detail/ProductTargets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/detail/PackedWordRows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "tensor/quantized/detail/PackedWordDot.hpp"
#include "tensor/quantized/detail/RowTiles.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

void ComputePackedWordRows(const RowBlockContext& context, const RowTask& task) {
    const QuantizedMatrices& w = context.product.weights;
    const DF df;
    const int64_t blockCodes = PackedWordCodes(w) * static_cast<int64_t>(hn::Lanes(df));
    const auto run = [&](auto codes) {
        words::WordRowKernel<decltype(codes), kSplitSumsWideRows> kernel{w.columns / blockCodes, blockCodes,
                                                                         w.groupSize};
        ComputeRows(context, kernel, task);
    };
    if (w.mode == QuantizationMode::mxfp4) {
        ComputeE2M1WordRows(context, task);
    } else if (w.bits == 2) {
        run(words::AffineCodes<2>{});
    } else {
        run(words::AffineCodes<4>{});
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR
