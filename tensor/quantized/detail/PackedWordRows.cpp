// Rows of 2- and 4-bit affine codes and of E2M1 codes made of whole blocks of packed words,
// read a word per lane (PackedWordDot.hpp); compiled once per instruction set.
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

template <class Codes>
struct PackedWordKernel {
    int64_t blocks;
    int groupSize;
    template <int R, int MT>
    void Dot(const RowBlock& rows, int first, const float* const* xs, int64_t ahead, float* results) const {
        words::DotRows<Codes, R, MT>(rows.words + first, rows.scaleValues + first, xs, blocks, groupSize, ahead,
                                     results);
    }
};

void ComputePackedWordRows(const RowBlockContext& context, const RowTask& task) {
    const QuantizedMatrices& w = context.product.weights;
    const DF df;
    const int64_t blocks = w.columns / (PackedWordCodes(w) * static_cast<int64_t>(hn::Lanes(df)));
    const auto run = [&](auto codes) {
        PackedWordKernel<decltype(codes)> kernel{blocks, w.groupSize};
        ComputeRows(context, kernel, task);
    };
    if (w.mode == QuantizationMode::mxfp4) {
        if constexpr (words::E2M1Codes::kAvailable) run(words::E2M1Codes{});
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
