/*
 * Checks the arguments of the quantized operations, works out result types and shapes, and returns
 * arrays built on a primitive that does the arithmetic. quantize and dequantize share the Quantize
 * primitive and differ in its last flag. quantized_matmul and gather_qmm both go through
 * checkProduct, then bring x and, where needed, the scales and biases to a common type. The
 * primitives read their inputs by position, so the order in which the input lists are built here
 * must match what their evaluation expects.
 */
#include "tensor/quantized/QuantizedOps.hpp"

#include <memory>
#include <stdexcept>

#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/OpsSupport.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedPrimitives.hpp"

namespace tensor {
namespace {

using std::to_string;

// Does not return, and callers rely on that: modeOf dereferences its optional right after the
// check, and checkProduct reads biases it has just required.
[[noreturn]] void failQuantizedOp(const std::string& message) { throw std::invalid_argument(message); }

QuantizationMode modeOf(const std::string& mode, const char* op) {
    const auto parsed = parseQuantizationMode(mode);
    if (!parsed) failQuantizedOp(std::string("[") + op + "] Invalid quantization mode '" + mode + "'.");
    return *parsed;
}

// Affine widths and groups; the microscaling modes accept only their fixed pair.
void checkParameters(QuantizationMode mode, int groupSize, int bits, const char* op) {
    // After this check bits and groupSize are known to be nonzero, so later code may divide by
    // them.
    if (mode == QuantizationMode::affine) {
        if (!isSupportedAffineGroupSize(groupSize)) {
            failQuantizedOp(std::string("[") + op + "] The requested group size " + to_string(groupSize) +
                            " is not supported. The supported group sizes are 32, 64, and 128.");
        }
        if (!isSupportedAffineBits(bits)) {
            failQuantizedOp(std::string("[") + op + "] The requested number of bits " + to_string(bits) +
                            " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.");
        }
        return;
    }
    // The public defaults are group_size=64 and bits=4, so a caller asking for a microscaling mode
    // must pass the group size itself: "mxfp4" with the defaults fails on 64, and "mxfp8" needs 32
    // and 8.
    if (groupSize != microscalingGroupSize || bits != microscalingBits(mode)) {
        failQuantizedOp(std::string("[") + op + "] Quantization mode '" + std::string(quantizationModeName(mode)) +
                        "' requires group_size=32 and bits=" + to_string(microscalingBits(mode)) +
                        " but got group_size=" + to_string(groupSize) + " and bits=" + to_string(bits) + ".");
    }
}

// Takes the shape by value, so the caller's shape is left alone. The shape must have at least one
// axis; callers check the rank first.
Shape withLast(Shape shape, int32_t last) {
    shape.back() = last;
    return shape;
}

// Drops the last `trailing` axes: (8, 4, 16) with trailing 2 gives (8). The rank must be at least
// `trailing`, or the end iterator would move before the beginning.
Shape leading(const Shape& shape, size_t trailing) {
    return Shape(shape.begin(), shape.end() - static_cast<std::ptrdiff_t>(trailing));
}

struct CheckedProduct {
    QuantizationMode mode;
    Dtype dtype;  // result dtype
    int32_t n;    // output columns
    int32_t k;    // inner size
};

// The checks shared by quantized_matmul and gather_qmm, in the reference order.
CheckedProduct checkProduct(const array& x, const array& w, const array& scales, const std::optional<array>& biases,
                            bool transpose, int groupSize, int bits, const std::string& modeText, const char* op) {
    const QuantizationMode mode = modeOf(modeText, op);
    const std::string bracket = std::string("[") + op + "] ";
    // Presence of biases is settled first because the type promotion below dereferences them in
    // affine mode.
    if (mode == QuantizationMode::affine) {
        if (!biases) failQuantizedOp(bracket + "Biases must be provided for affine quantization.");
    } else {
        if (scales.dtype() != uint8) {
            failQuantizedOp(bracket + "Scale type must be uint8 but received type " +
                            detail::dtype_text(scales.dtype()) + ".");
        }
        if (biases) failQuantizedOp(bracket + "Biases must be null for quantization mode '" + modeText + "'.");
    }
    // Must come before the column arithmetic below, which divides by bits.
    checkParameters(mode, groupSize, bits, op);
    Dtype dtype = x.dtype();
    if (mode == QuantizationMode::affine) {
        // Scales and biases may have different types; their promoted type then takes part in the
        // result type together with x. In the microscaling modes the uint8 scales have no say and
        // the result keeps the type of x.
        const Dtype scaleType = promote_types(scales.dtype(), biases->dtype());
        if (!is_floating_point(scaleType)) {
            failQuantizedOp(bracket + "Only real floating types are supported but scales.dtype() == " +
                            detail::dtype_text(scales.dtype()) + ".");
        }
        dtype = promote_types(x.dtype(), scaleType);
    }
    if (w.dtype() != uint32) {
        failQuantizedOp(bracket + "The weight matrix should be uint32 but received " + detail::dtype_text(w.dtype()));
    }
    if (biases && biases->shape() != scales.shape()) {
        failQuantizedOp(bracket + "Scales and biases should have the same shape. Received scales with shape " +
                        shape_text(scales.shape()) + " and biases with " + shape_text(biases->shape()) + ".");
    }
    // The rank tests come first since leading(..., 2) and shape(-2) need two axes. Only the last
    // axis may differ: it counts words in w and groups in scales.
    if (w.ndim() < 2 || scales.ndim() != w.ndim() || leading(w.shape(), 2) != leading(scales.shape(), 2) ||
        w.shape(-2) != scales.shape(-2)) {
        failQuantizedOp(bracket + "Weight and scales should have the same batch shape. Received weight with shape " +
                        shape_text(w.shape()) + ", scales with " + shape_text(scales.shape()) + ".");
    }
    // Both sides count the columns of the unpacked matrix. With 4 bits and groups of 64, 64 words
    // give 64 * 32 / 4 = 512, which matches 8 scales * 64. The multiplication comes before the
    // division because 32 / bits is not exact for every width: 6 words of 3 bits hold 64 codes,
    // while 6 * (32 / 3) would give 60. int64_t keeps words * 32 from overflowing.
    if (static_cast<int64_t>(w.shape(-1)) * 32 / bits != static_cast<int64_t>(scales.shape(-1)) * groupSize) {
        failQuantizedOp(bracket +
                        "The shapes of the weight and scales are incompatible based on bits and group_size. "
                        "w.shape() == " +
                        shape_text(w.shape()) + " and scales.shape() == " + shape_text(scales.shape()) +
                        " with group_size=" + to_string(groupSize) + " and bits=" + to_string(bits));
    }
    const int32_t wInner = static_cast<int32_t>(static_cast<int64_t>(w.shape(-1)) * 32 / bits);
    // w is stored as rows of packed columns, and transpose means x is multiplied by its transpose.
    // A stored 1000 x 512 matrix takes x with 512 columns and yields 1000 when transposed, and the
    // other way round when not.
    const int32_t k = transpose ? wInner : w.shape(-2);
    const int32_t n = transpose ? w.shape(-2) : wInner;
    if (x.ndim() == 0 || x.shape(-1) != k) {
        // The expanded matrix reads (K, N) whichever way w is stored.
        failQuantizedOp(bracket + "Last dimension of first input with shape (..., " +
                        to_string(x.ndim() == 0 ? 0 : x.shape(-1)) +
                        ") does not match the expanded quantized matrix (" + to_string(k) + ", " + to_string(n) +
                        ") computed from shape " + shape_text(w.shape()) + " with group_size=" + to_string(groupSize) +
                        ", bits=" + to_string(bits) + " and transpose=" + (transpose ? "true" : "false"));
    }
    // Tests the result type rather than the type of x: in affine mode x has already been promoted
    // with the scale type, while in microscaling modes this is the type of x itself.
    if (!is_floating_point(dtype)) {
        failQuantizedOp(
            bracket + "Only real floating types are supported but x.dtype() == " + detail::dtype_text(x.dtype()) + ".");
    }
    return {mode, dtype, n, k};
}

QuantizationParameters parametersOf(QuantizationMode mode, int groupSize, int bits) { return {groupSize, bits, mode}; }

// Affine scales and biases in the product's type. The kernels read scales and biases of any one
// floating type and compute in float32, and the product's type is never narrower than theirs, so
// a pair of one type is passed as it is: widening it would only copy every scale and bias of
// every matrix before each product, with the same values.
void widenScales(array& scales, std::optional<array>& biases, Dtype dtype, const Stream& stream) {
    // The evaluation takes one scale type, that of the scales, and reads the biases with it too,
    // so a mixed pair must be converted together. Call this only in affine mode: without biases
    // the early return is skipped and the uint8 microscaling scales would be cast.
    if (biases && scales.dtype() == biases->dtype()) return;
    scales = astype(scales, dtype, stream);
    if (biases) biases = astype(*biases, dtype, stream);
}

}  // namespace

std::vector<array> quantize(const array& w, int group_size, int bits, const std::string& mode_text, StreamOrDevice s) {
    const QuantizationMode mode = modeOf(mode_text, "quantize");
    // Runs before the divisibility test below, which would otherwise take a remainder by an
    // unchecked group size.
    checkParameters(mode, group_size, bits, "quantize");
    if (!is_floating_point(w.dtype())) {
        failQuantizedOp("[quantize] Only real floating types can be quantized but w has type " +
                        detail::dtype_text(w.dtype()) + ".");
    }
    if (w.ndim() < 2) {
        failQuantizedOp("[quantize] The matrix to be quantized must have at least 2 dimension but it has only " +
                        to_string(w.ndim()) + ".");
    }
    if (w.shape(-1) % group_size != 0) {
        failQuantizedOp(
            "[quantize] The last dimension of the matrix needs to be divisible by the quantization group size " +
            to_string(group_size) + ". However the provided  matrix has shape " + shape_text(w.shape()));
    }
    const Stream stream = to_stream(s);
    // The division is exact because the last dimension is a multiple of the group size, and each
    // accepted group size is a multiple of 32. A (16, 128) matrix with 4 bits and groups of 64
    // gives codes (16, 16) and scales (16, 2).
    const Shape codes = withLast(w.shape(), static_cast<int32_t>(static_cast<int64_t>(w.shape(-1)) * bits / 32));
    const Shape scales = withLast(w.shape(), w.shape(-1) / group_size);
    auto primitive = std::make_shared<Quantize>(stream, parametersOf(mode, group_size, bits), false);
    // The output order is fixed: Quantize writes codes, scales and biases to outputs 0, 1 and 2.
    // Affine scales and biases keep the type of w, so their precision follows the input.
    if (mode == QuantizationMode::affine) {
        return array::make_arrays({codes, scales, scales}, {uint32, w.dtype(), w.dtype()}, primitive, {w});
    }
    return array::make_arrays({codes, scales}, {uint32, uint8}, primitive, {w});
}

array dequantize(const array& w, const array& scales, const std::optional<array>& biases, int group_size, int bits,
                 const std::string& mode_text, std::optional<Dtype> dtype, StreamOrDevice s) {
    const QuantizationMode mode = modeOf(mode_text, "dequantize");
    checkParameters(mode, group_size, bits, "dequantize");
    const bool affine = mode == QuantizationMode::affine;
    if (affine && !biases) failQuantizedOp("[dequantize] Biases must be provided for affine quantization.");
    if (!affine && biases)
        failQuantizedOp("[dequantize] Biases must be null for quantization mode '" + mode_text + "'.");
    if (!affine && scales.dtype() != uint8) {
        failQuantizedOp("[dequantize] Scale type must be uint8 but received type " +
                        detail::dtype_text(scales.dtype()) + ".");
    }
    if (w.dtype() != uint32) failQuantizedOp("[dequantize] The matrix should be given as a uint32");
    if (w.ndim() < 2) {
        failQuantizedOp("[dequantize] The matrix to be dequantized must have at least 2 dimension but it has only " +
                        to_string(w.ndim()) + ".");
    }
    if (biases && biases->shape() != scales.shape()) {
        failQuantizedOp("[dequantize] Shape of scales and biases does not match the matrix");
    }
    // Here the row axis is part of the leading shape, so each row of codes needs its own row of
    // scales. The last axes are compared by column count, as in checkProduct.
    if (scales.ndim() != w.ndim() || leading(w.shape(), 1) != leading(scales.shape(), 1) ||
        static_cast<int64_t>(w.shape(-1)) * 32 / bits != static_cast<int64_t>(scales.shape(-1)) * group_size) {
        failQuantizedOp(
            "[dequantize] Shape of scales and biases does not match the matrix given the quantization parameters. "
            "Provided matrix of shape " +
            shape_text(w.shape()) + " and scales/biases of shape " + shape_text(scales.shape()) +
            " with group_size=" + to_string(group_size) + " and bits=" + to_string(bits) + ".");
    }
    if (dtype && !is_floating_point(*dtype)) {
        failQuantizedOp(
            "[dequantize] Only real floating types are supported but dtype == " + detail::dtype_text(*dtype) + ".");
    }
    const Stream stream = to_stream(s);
    // Inverse of the codes shape in quantize: 16 words of 4 bits become 128 columns.
    const Shape out = withLast(w.shape(), static_cast<int32_t>(static_cast<int64_t>(w.shape(-1)) * 32 / bits));
    auto primitive = std::make_shared<Quantize>(stream, parametersOf(mode, group_size, bits), true);
    // The requested type goes straight to the node, so a microscaling result is converted once, as
    // part of the evaluation; without a request it is bfloat16.
    if (!affine) return array(out, dtype.value_or(bfloat16), primitive, {w, scales});
    const Dtype computed = promote_types(scales.dtype(), biases->dtype());
    if (!is_floating_point(computed)) {
        failQuantizedOp("[dequantize] Only real floating types are supported but scales.dtype() == " +
                        detail::dtype_text(scales.dtype()) + ".");
    }
    // Affine values are computed in the promoted type of scales and biases, and only then cast.
    // Asking for float32 with float16 scales therefore returns float32 values that carry float16
    // rounding.
    array result(out, computed, primitive, {w, scales, *biases});
    return dtype ? astype(result, *dtype, stream) : result;
}

array quantized_matmul(array x, array w, array scales, std::optional<array> biases, bool transpose, int group_size,
                       int bits, const std::string& mode_text, StreamOrDevice s) {
    const CheckedProduct checked =
        checkProduct(x, w, scales, biases, transpose, group_size, bits, mode_text, "quantized_matmul");
    const Stream stream = to_stream(s);
    const bool affine = checked.mode == QuantizationMode::affine;
    // Microscaling needs no casts: the result type is already that of x, and the scales must stay
    // uint8.
    if (affine) {
        x = astype(x, checked.dtype, stream);
        widenScales(scales, biases, checked.dtype, stream);
    }
    Shape outShape;
    if (w.ndim() > 2) {
        if (x.ndim() <= 2) {
            failQuantizedOp(
                "[quantized_matmul] Batched weights need x with at least three dimensions but got x with shape " +
                shape_text(x.shape()) + ".");
        }
        // Each input is broadcast to one shared batch shape while keeping its own last two axes,
        // because the evaluation pairs matrix i of x with matrix i of w. For x (5, 1, 3, 512) and
        // 4-bit w (4, 1000, 64), transposed, the batch is (5, 4) and the result (5, 4, 3, 1000).
        const Shape batch = broadcast_shapes(leading(x.shape(), 2), leading(w.shape(), 2));
        auto withBatch = [&](const array& a) {
            Shape shape = batch;
            shape.push_back(a.shape(-2));
            shape.push_back(a.shape(-1));
            return broadcast_to(a, shape, stream);
        };
        x = withBatch(x);
        w = withBatch(w);
        scales = withBatch(scales);
        if (biases) biases = withBatch(*biases);
        outShape = batch;
        outShape.push_back(x.shape(-2));
        outShape.push_back(checked.n);
    } else {
        // A single weight matrix serves all of x, so only the last axis changes and x may even be
        // a plain vector: (512) becomes (1000) for a transposed 1000 x 512 matrix.
        outShape = withLast(x.shape(), checked.n);
    }
    // Biases go last and are left out in the microscaling modes; QuantizedMatmul reads x, codes,
    // scales and biases at positions 0 to 3.
    std::vector<array> inputs{x, w, scales};
    if (biases) inputs.push_back(*biases);
    return array(outShape, checked.dtype,
                 std::make_shared<QuantizedMatmul>(stream, parametersOf(checked.mode, group_size, bits), transpose),
                 std::move(inputs));
}

array gather_qmm(const array& x_in, const array& w, const array& scales_in, const std::optional<array>& biases_in,
                 std::optional<array> lhs_indices, std::optional<array> rhs_indices, bool transpose, int group_size,
                 int bits, const std::string& mode_text, bool sorted_indices, StreamOrDevice s) {
    // Without indices there is nothing to select, so the ordinary product applies, including its
    // broadcasting of batch axes.
    if (!lhs_indices && !rhs_indices) {
        return quantized_matmul(x_in, w, scales_in, biases_in, transpose, group_size, bits, mode_text, s);
    }
    // checkProduct accepts a vector for x, but here the last two axes of x are read as a matrix,
    // so this stricter test is needed.
    if (x_in.ndim() < 2) {
        failQuantizedOp("[gather_qmm] Non-quantized input must have at least two dimensions but got input with shape " +
                        shape_text(x_in.shape()) + ".");
    }
    const CheckedProduct checked =
        checkProduct(x_in, w, scales_in, biases_in, transpose, group_size, bits, mode_text, "gather_qmm");
    const Stream stream = to_stream(s);
    for (const auto* indices : {&lhs_indices, &rhs_indices}) {
        if (*indices && !is_integral(indices->value().dtype())) {
            failQuantizedOp(std::string("[gather_qmm] Got ") + (indices == &lhs_indices ? "lhs" : "rhs") +
                            "_indices with invalid dtype. Indices must be integral.");
        }
    }
    // The caller's promise that indices are sorted is kept only when lhs_indices is absent; with
    // them given the flag is dropped. The order itself is not verified here.
    const bool rightSorted = sorted_indices && !lhs_indices;
    // Numbers the matrices of a batch in row-major order, so that each one selects itself: batch
    // (2, 3) gives [[0, 1, 2], [3, 4, 5]]. An empty batch shape leaves count at 1 and gives a
    // scalar 0, which broadcasts against indices of any shape.
    auto defaultIndices = [&](const Shape& batch) {
        int32_t count = 1;
        for (int32_t d : batch) count *= d;
        return reshape(arange(0, count, 1, stream), batch, stream);
    };
    array lhs = lhs_indices ? *lhs_indices : defaultIndices(leading(x_in.shape(), 2));
    array rhs = rhs_indices ? *rhs_indices : defaultIndices(leading(w.shape(), 2));
    // After broadcasting, lhs and rhs have the same number of entries, and entry i of both names
    // one pair of matrices. GatherQMM::eval takes its batch size from lhs alone and depends on
    // this.
    const Shape batch = broadcast_shapes(lhs.shape(), rhs.shape());
    lhs = astype(broadcast_to(lhs, batch, stream), uint32, stream);
    rhs = astype(broadcast_to(rhs, batch, stream), uint32, stream);
    array x = x_in;
    array scales = scales_in;
    std::optional<array> biases = biases_in;
    if (checked.mode == QuantizationMode::affine) {
        x = astype(x, checked.dtype, stream);
        widenScales(scales, biases, checked.dtype, stream);
    }
    // One product per index pair: x of shape (2, 3, 512) with rhs_indices of shape (7, 1) has
    // default lhs indices of shape (2), a batch of (7, 2) and a result of (7, 2, 3, n).
    Shape outShape = batch;
    outShape.push_back(x.shape(-2));
    outShape.push_back(checked.n);
    std::vector<array> inputs{x, w, scales};
    if (biases) inputs.push_back(*biases);
    // The indices follow the optional biases, so they start at position 4 in affine mode and at 3
    // otherwise; GatherQMM::eval computes the same offset.
    inputs.push_back(lhs);
    inputs.push_back(rhs);
    return array(outShape, checked.dtype,
                 std::make_shared<GatherQMM>(stream, parametersOf(checked.mode, group_size, bits), transpose, false,
                                             rightSorted),
                 std::move(inputs));
}

}  // namespace tensor
