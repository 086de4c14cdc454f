// Rows of affine codes that the word-lane kernels do not read (3, 5 and 6 bits, and 2 bits on
// rows that are not whole blocks of packed words), with consecutive codes in consecutive lanes
// (NaturalCodeDot.hpp); compiled once per instruction set.
#include "tensor/quantized/detail/ProductTargets.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/quantized/detail/NaturalCodeRows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <vector>

#include "tensor/quantized/detail/NaturalCodeDot.hpp"
#include "tensor/quantized/detail/RowTiles.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

template <int BITS>
struct NaturalCodeKernel {
    static constexpr int kWideRows = kOneSumWideRows;
    int64_t groups;
    int groupSize;
    int64_t rowBytes;
#if HWY_MAX_BYTES < 32
    std::vector<float> buffer = std::vector<float>(static_cast<size_t>(kBlockRows * groupSize));
#endif
    template <int R, int MT>
    void Dot(const RowBlock& rows, int first, const float* const* xs, [[maybe_unused]] int64_t ahead, float* results) {
#if HWY_MAX_BYTES >= 32
        natural::DotRows<BITS, R, MT>(rows.words + first, rows.scales + first, xs, groups, groupSize, rowBytes, ahead,
                                      results);
#else
        natural::DotRows<BITS, R, MT>(rows.words + first, rows.scales + first, xs, groups, groupSize, buffer.data(),
                                      results);
#endif
    }
};

void ComputeNaturalCodeRows(const RowBlockContext& context, const RowTask& task) {
    const QuantizedMatrices& w = context.product.weights;
    const int64_t groups = w.groupsPerRow();
    const int64_t rowBytes = w.wordsPerRow() * 4;
    const auto run = [&](auto kernel) { ComputeRows(context, kernel, task); };
    switch (w.bits) {
        case 2:
            return run(NaturalCodeKernel<2>{groups, w.groupSize, rowBytes});
        case 3:
            return run(NaturalCodeKernel<3>{groups, w.groupSize, rowBytes});
        case 5:
            return run(NaturalCodeKernel<5>{groups, w.groupSize, rowBytes});
        default:
            return run(NaturalCodeKernel<6>{groups, w.groupSize, rowBytes});
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR
