// Per-instruction-set interface between the parts of the quantized product (included once per
// target by each of its units): x prepared in the lane order of the weights' kernel, the loop
// tasks, which kernel reads a matrix's rows, and the functions that compute a task's rows with
// each kernel (each compiled in a unit of its own, so that no unit holds every kernel).

#if defined(CORVANE_TENSOR_QUANTIZED_PRODUCT_KERNELS) == defined(HWY_TARGET_TOGGLE)
#ifdef CORVANE_TENSOR_QUANTIZED_PRODUCT_KERNELS
#undef CORVANE_TENSOR_QUANTIZED_PRODUCT_KERNELS
#else
#define CORVANE_TENSOR_QUANTIZED_PRODUCT_KERNELS
#endif

#include <cstdint>
#include <memory>

#include <hwy/highway.h>

#include "tensor/quantized/QuantizedProduct.hpp"
#include "tensor/quantized/detail/BitStreamDot.hpp"
#include "tensor/quantized/detail/ChunkDecode.hpp"
#include "tensor/quantized/detail/E4M3WordDot.hpp"
#include "tensor/quantized/detail/PackedWordDot.hpp"
#include "tensor/quantized/detail/PreparedBlock.hpp"
#include "tensor/quantized/detail/ProductPlan.hpp"
#include "tensor/quantized/detail/TaskBlocks.hpp"

#if HWY_TARGET != HWY_SCALAR
HWY_BEFORE_NAMESPACE();
namespace tensor {
namespace HWY_NAMESPACE {

// x rows as float32 in the lane order of the format, plus per-group sums (affine), in the
// product's scratch when it lends one, else in a block of their own (`owned`).
// Every value is written before it is read, so the storage is left uninitialised: zeroing it
// would cost a pass over memory as large as x.
struct PreparedX {
    detail::PreparedBlock owned;
    float* values = nullptr;
    float* groupSums = nullptr;
    int64_t columns = 0;
    int64_t stride = 0;
    int64_t groups = 0;
    const float* row(int64_t i) const { return values + i * stride; }
    const float* sums(int64_t i) const { return groupSums + i * groups; }
};

struct RowBlockContext {
    const QuantizedProduct& product;
    const PreparedX& x;
    const detail::ProductPlan& plan;
    // The blocks the call's tasks borrow for their sums, decoded slices and scales (null: each
    // task allocates its own).
    detail::TaskBlocks* blocks = nullptr;
};

// One loop task: weight rows [first, last) of a matrix use against its x rows [xFirst, xLast).
struct RowTask {
    size_t use = 0;
    int64_t first = 0;
    int64_t last = 0;
    int64_t xFirst = 0;
    int64_t xLast = 0;
};

// How a matrix's rows are read on this target.
enum class RowKernel {
    packedWords,   // 2- and 4-bit affine, E2M1: a whole packed word per lane (PackedWordDot.hpp)
    e4m3Words,     // E4M3 as 16-bit pairs of codes (E4M3WordDot.hpp)
    streamUnits,   // 3-, 5- and 6-bit affine: a unit of 32 codes per lane (BitStreamDot.hpp)
    naturalCodes,  // the other affine widths: consecutive codes in consecutive lanes (NaturalCodeDot.hpp)
    chunks,        // 4- and 8-bit codes in chunks of 2L (ChunkDecode.hpp)
};

// Codes per word when rows are read a whole word per lane rather than in chunks of widened
// bytes; 0 when they are not.
inline int64_t PackedWordCodes(const QuantizedMatrices& w) {
    const DF df;
    const bool affine = w.mode == QuantizationMode::affine;
    int64_t codes = 0;
    if (affine && w.bits == 2) codes = words::AffineCodes<2>::kCodesPerWord;
    if (affine && w.bits == 4) codes = words::AffineCodes<4>::kCodesPerWord;
    if (w.mode == QuantizationMode::mxfp4 && words::E2M1Codes::kAvailable) {
        codes = words::E2M1Codes::kCodesPerWord;
    }
    const bool wholeBlocks = codes != 0 && w.columns % (codes * static_cast<int64_t>(hn::Lanes(df))) == 0;
    return wholeBlocks ? codes : 0;
}

inline RowKernel RowKernelOf(const QuantizedMatrices& w) {
    if (PackedWordCodes(w) != 0) return RowKernel::packedWords;
    if (w.mode == QuantizationMode::mxfp8 && e4m3::Applies(w.columns)) return RowKernel::e4m3Words;
    if (w.mode != QuantizationMode::affine || w.bits == 4 || w.bits == 8) return RowKernel::chunks;
#if HWY_TARGET == HWY_AVX3
    if (units::Applies(w.bits, w.columns)) return RowKernel::streamUnits;
#endif
    return RowKernel::naturalCodes;
}

// Whether the kernel of `w`'s rows decodes slices of them once for all of a task's x rows
// (RowTiles.hpp's DecodesSlices kernels): a task of more x rows then shares each decode more.
inline bool SharesDecodedSlices(const QuantizedMatrices& w) {
    switch (RowKernelOf(w)) {
        case RowKernel::packedWords:
            if (w.mode == QuantizationMode::mxfp4) return words::E2M1Codes::kDecodedOnce;
            return w.bits == 2 ? words::AffineCodes<2>::kDecodedOnce : words::AffineCodes<4>::kDecodedOnce;
        case RowKernel::e4m3Words:
            return true;
        case RowKernel::streamUnits:
            return false;
        case RowKernel::naturalCodes:
        case RowKernel::chunks:
            return HWY_MAX_BYTES >= 32;
    }
    return false;
}

// Each computes the rows of one task with its kernel (RowTiles.hpp says how the tiles are cut).
void ComputePackedWordRows(const RowBlockContext& context, const RowTask& task);
void ComputeE2M1WordRows(const RowBlockContext& context, const RowTask& task);  // from ComputePackedWordRows
void ComputeE4M3Rows(const RowBlockContext& context, const RowTask& task);
void ComputeStreamUnitRows(const RowBlockContext& context, const RowTask& task);  // AVX-512 only
void ComputeNaturalCodeRows(const RowBlockContext& context, const RowTask& task);
void ComputeChunkRows(const RowBlockContext& context, const RowTask& task);

// The product with weights stored (K, N), with the arithmetic of the portable path: each
// weight row dequantized in float32 and accumulated into the outputs in the order of K.
void RunUntransposed(const QuantizedProduct& product, const detail::ProductPlan& plan);

}  // namespace HWY_NAMESPACE
}  // namespace tensor
HWY_AFTER_NAMESPACE();
#endif  // HWY_TARGET != HWY_SCALAR

#endif  // include guard toggled per target
