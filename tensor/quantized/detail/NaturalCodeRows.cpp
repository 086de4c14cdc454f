// Rows of affine codes that the word-lane kernels do not read (3, 5 and 6 bits, and 2 bits on
// rows that are not whole blocks of packed words), with consecutive codes in consecutive lanes
// (NaturalCodeDot.hpp); compiled once per instruction set.
#include "tensor/quantized/detail/ProductTargets.hpp"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further enabled target, so it has to be
// defined before that include and name this very file.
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

// Kernel handed to ComputeRows. Its unit is one group of codes, where WordRowKernel's is a block
// of packed words, so begin and end count groups.
template <int BITS>
struct NaturalCodeKernel {
    static constexpr int kWideRows = kOneSumWideRows;
    int64_t units;  // groups per row
    int64_t unitCodes;
    int64_t rowBytes;
    const uint8_t* codesEnd;  // the end of the matrices' codes
#if HWY_MAX_BYTES >= 32
    // Decode and DecodedDot exist only with vectors of at least 32 bytes: the first writes a
    // slice's code values once, and the second reuses them for several x rows.
    static constexpr bool kDecodesSlices = true;
    void Decode(const uint32_t* row, int64_t begin, int64_t end, float* out) const {
        natural::DecodeGroups<BITS>(row, begin, end, units, static_cast<int>(unitCodes), rowBytes, out);
    }
    template <int R, int MT>
    void DecodedDot(const float* const* values, const RowScales* scales, const float* const* xs, int64_t begin,
                    int64_t end, float* sums) const {
        natural::DecodedDotRows<R, MT>(values, scales, xs, begin, end, static_cast<int>(unitCodes), sums);
    }
#else
    // Sized from unitCodes, which must therefore stay declared above it: members initialize in
    // declaration order.
    std::vector<float> buffer = std::vector<float>(static_cast<size_t>(kBlockRows * unitCodes));
#endif
    // Not const, because the narrow-vector branch hands DotRows the kernel's own buffer to work
    // in; that branch also leaves `ahead` unused.
    template <int R, int MT>
    void Dot(const RowBlock& rows, int first, const float* const* xs, int64_t begin, int64_t end,
             [[maybe_unused]] int64_t ahead, float* sums) {
        const int groupSize = static_cast<int>(unitCodes);
#if HWY_MAX_BYTES >= 32
        natural::DotRows<BITS, R, MT>(rows.words + first, rows.scales + first, xs, begin, end, units, groupSize,
                                      rowBytes, ahead, codesEnd, sums);
#else
        natural::DotRows<BITS, R, MT>(rows.words + first, rows.scales + first, xs, begin, end, groupSize, buffer.data(),
                                      sums);
#endif
    }
};

void ComputeNaturalCodeRows(const RowBlockContext& context, const RowTask& task) {
    const QuantizedMatrices& w = context.product.weights;
    const int64_t groups = w.groupsPerRow();
    // Packed words are 32 bits wide, so a row of 3 words takes 12 bytes.
    const int64_t rowBytes = w.wordsPerRow() * 4;
    // The offset is counted in words over all `count` matrices, before the cast to bytes.
    const auto* codesEnd = reinterpret_cast<const uint8_t*>(w.codes + w.count * w.rows * w.wordsPerRow());
    const auto run = [&](auto kernel) { ComputeRows(context, kernel, task); };
    // Turns the runtime width into a template argument. Any width other than 2, 3 or 5 is read as
    // 6 bits, so callers must not send 4-bit rows here.
    switch (w.bits) {
        case 2:
            return run(NaturalCodeKernel<2>{groups, w.groupSize, rowBytes, codesEnd});
        case 3:
            return run(NaturalCodeKernel<3>{groups, w.groupSize, rowBytes, codesEnd});
        case 5:
            return run(NaturalCodeKernel<5>{groups, w.groupSize, rowBytes, codesEnd});
        default:
            return run(NaturalCodeKernel<6>{groups, w.groupSize, rowBytes, codesEnd});
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR
