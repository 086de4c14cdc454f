// Rows of E2M1 codes made of whole blocks of packed words, read a word per lane
// (PackedWordDot.hpp); compiled once per instruction set.
#include "tensor/quantized/detail/ProductTargets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/detail/E2M1WordRows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "tensor/quantized/detail/PackedWordDot.hpp"
#include "tensor/quantized/detail/RowTiles.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

void ComputeE2M1WordRows([[maybe_unused]] const RowBlockContext& context, [[maybe_unused]] const RowTask& task) {
#if HWY_MAX_BYTES >= 32
    const QuantizedMatrices& w = context.product.weights;
    const DF df;
    const int64_t blockCodes = words::E2M1Codes::kCodesPerWord * static_cast<int64_t>(hn::Lanes(df));
    words::WordRowKernel<words::E2M1Codes, kSplitSumsWideRows> kernel{w.columns / blockCodes, blockCodes, w.groupSize};
    ComputeRows(context, kernel, task);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR
