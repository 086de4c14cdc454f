// Rows of E4M3 codes made of whole blocks of packed words, read as 16-bit pairs of codes
// (E4M3WordDot.hpp); compiled once per instruction set.
#include "tensor/quantized/detail/ProductTargets.hpp"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for the enabled instruction sets, so it must name this
// very file.
#define HWY_TARGET_INCLUDE "tensor/quantized/detail/E4M3Rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "tensor/quantized/detail/E4M3WordDot.hpp"
#include "tensor/quantized/detail/RowTiles.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

struct E4M3WordKernel {
    static constexpr int kWideRows = kOneSumWideRows;
    static constexpr bool kDecodesSlices = true;
    // Units are blocks of packed words, not groups: begin and end below count blocks, and e4m3
    // works out the scale groups itself. With 16 lanes a block is 64 codes, which is two groups of
    // 32.
    int64_t units;
    int64_t unitCodes;
    // DecodeBlocks uses aligned stores, so out must be vector-aligned, with room for unitCodes
    // floats per block.
    void Decode(const uint32_t* row, int64_t begin, int64_t end, float* out) const {
        e4m3::DecodeBlocks(row, begin, end, out);
    }
    template <int R, int MT>
    void DecodedDot(const float* const* values, const RowScales* scales, const float* const* xs, int64_t begin,
                    int64_t end, float* sums) const {
        const float* rowScales[R];
        for (int r = 0; r < R; ++r) rowScales[r] = scales[r].scales;
        e4m3::DecodedDotRows<R, MT>(values, rowScales, xs, begin, end, sums);
    }
    template <int R, int MT>
    void Dot(const RowBlock& rows, int first, const float* const* xs, int64_t begin, int64_t end, int64_t ahead,
             float* sums) const {
        e4m3::DotRows<R, MT>(rows.words + first, rows.scaleValues + first, xs, begin, end, ahead, sums);
    }
};

void ComputeE4M3Rows(const RowBlockContext& context, const RowTask& task) {
    const QuantizedMatrices& w = context.product.weights;
    const DF df;
    const int64_t blockCodes = e4m3::kCodesPerWord * static_cast<int64_t>(hn::Lanes(df));
    // The division must be exact, or the row's trailing codes would be left out of the sums. With
    // 8 lanes a block is 32 codes, so 4096 columns give 128 blocks.
    E4M3WordKernel kernel{w.columns / blockCodes, blockCodes};
    ComputeRows(context, kernel, task);
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR
