/*
 * Evaluates the quantized primitives on the CPU by translating arrays into the raw pointers, sizes
 * and scalar types that the row and product kernels take. Quantize calls quantizeRows or
 * dequantizeRows depending on its flag. The two products fill a ProductInputs, add how x matrices
 * pair with weight matrices, and finish in runInto, which allocates and fills the result. The
 * kernels receive bare pointers, so the views and index vectors behind them must stay alive until
 * the call returns.
 */
#include "tensor/quantized/QuantizedPrimitives.hpp"

#include <numeric>
#include <optional>
#include <vector>

#include "tensor/quantized/QuantizeRows.hpp"
#include "tensor/quantized/QuantizedProduct.hpp"
#include "tensor/quantized/detail/DenseInput.hpp"

namespace tensor {
namespace {

// The three primitives all write these fields first and in this order, with the mode as its
// numeric enum value, and then their own flags.
void writeQuantization(ParameterWriter& w, const QuantizationParameters& p) {
    w.i32(p.groupSize);
    w.i32(p.bits);
    w.i32(static_cast<int32_t>(p.mode));
}

int64_t leadingSize(const Shape& shape, size_t trailing) {
    int64_t n = 1;
    // Adding trailing to i instead of subtracting it from the size avoids unsigned wraparound when
    // the shape is shorter; the result is then 1. Shape (5, 4, 3, 512) with trailing 2 gives 20.
    for (size_t i = 0; i + trailing < shape.size(); ++i) n *= shape[i];
    return n;
}

// Dense views of (x, codes, scales[, biases]) and the product over them; the caller sets
// the pairing of x matrices with weight matrices.
class ProductInputs {
public:
    ProductInputs(const QuantizationParameters& p, bool transpose, const std::vector<array>& inputs)
        : x_(inputs[0]), codes_(inputs[1]), scales_(inputs[2]) {
        // Position 3 holds biases only in affine mode; in a microscaling gather it holds the lhs
        // indices, so the mode decides and not the number of inputs.
        if (p.mode == QuantizationMode::affine) biases_.emplace(inputs[3]);
        const array& codes = inputs[1];
        QuantizedMatrices& m = product.weights;
        m.mode = p.mode;
        m.bits = p.bits;
        m.groupSize = p.groupSize;
        m.count = leadingSize(codes.shape(), 2);
        m.rows = codes.shape(-2);
        // The last axis of codes counts words, so the real column count is recovered from the bit
        // width.
        m.columns = static_cast<int64_t>(codes.shape(-1)) * 32 / p.bits;
        m.codes = codes_.as<uint32_t>();
        m.scales = scales_.data();
        m.biases = biases_ ? biases_->data() : nullptr;
        // One type describes both scales and biases, so the affine inputs must arrive with
        // matching types.
        m.scaleType = detail::kernelScalarOf(inputs[2].dtype());
        product.transpose = transpose;
        product.x = x_.data();
        product.xType = detail::kernelScalarOf(inputs[0].dtype());
    }

private:
    detail::DenseInput x_;
    detail::DenseInput codes_;
    detail::DenseInput scales_;
    std::optional<detail::DenseInput> biases_;

public:
    QuantizedProduct product;
};

// Runs the product into `out` (float32 values converted to out's dtype).
void runInto(QuantizedProduct& product, array& out) {
    // The kernel produces float32, so a float32 result is written straight into the output buffer.
    // Other types go through a temporary vector and are converted at the end. An empty result
    // skips the kernel but still gets its storage step.
    if (out.dtype() == float32) {
        out.set_data(allocator::malloc(out.nbytes()));
        product.out = out.data<float>();
        if (out.size() > 0) runQuantizedProduct(product);
        return;
    }
    std::vector<float> result(out.size());
    product.out = result.data();
    if (!result.empty()) runQuantizedProduct(product);
    detail::storeFloats(result, out);
}

}  // namespace

void Quantize::write_parameters(ParameterWriter& w) const {
    writeQuantization(w, parameters_);
    w.boolean(dequantize_);
}

void Quantize::eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) {
    const bool affine = parameters_.mode == QuantizationMode::affine;
    // Rows and columns start at 0 and are filled in below, since they come from the input when
    // quantizing and from the output when dequantizing.
    QuantizeLayout layout{parameters_.mode, parameters_.groupSize, parameters_.bits, 0, 0};
    if (!dequantize_) {
        const array& w = inputs[0];
        layout.columns = w.shape(-1);
        // All axes but the last are flattened into rows: (2, 16, 128) becomes 32 rows of 128
        // columns.
        layout.rows = leadingSize(w.shape(), 1);
        const detail::DenseInput values(w);
        // Each output needs its buffer before its data pointer is taken for the call below; there
        // are three in affine mode and two otherwise.
        for (array& out : outputs) out.set_data(allocator::malloc(out.nbytes()));
        quantizeRows(layout, values.data(), detail::kernelScalarOf(w.dtype()), outputs[0].data<uint32_t>(),
                     outputs[1].data<void>(), affine ? outputs[2].data<void>() : nullptr);
        return;
    }
    const array& codes = inputs[0];
    const array& scales = inputs[1];
    array& out = outputs[0];
    // Taken from the output because the last axis of codes counts packed words, not values.
    layout.columns = out.shape(-1);
    layout.rows = leadingSize(out.shape(), 1);
    const detail::DenseInput codeData(codes);
    out.set_data(allocator::malloc(out.nbytes()));
    if (!affine) {
        const detail::DenseInput scaleData(scales);
        dequantizeRows(layout, codeData.as<uint32_t>(), scaleData.data(), nullptr, KernelScalar::uint8,
                       out.data<void>(), detail::kernelScalarOf(out.dtype()));
        return;
    }
    // The node's dtype is promote(scales, biases); mixed half formats compute in float32.
    const array& biases = inputs[2];
    const KernelScalar computeType = detail::kernelScalarOf(out.dtype());
    // Returns null when the array already has the compute type, and the call below then uses its
    // dense view. Otherwise the values are converted into storage, which is declared outside so
    // that it outlives the lambda.
    auto asCompute = [&](const array& a, std::vector<float>& storage) -> const void* {
        if (a.dtype() == out.dtype()) return nullptr;
        storage.resize(a.size());
        const detail::DenseInput data(a);
        loadScalars(data.data(), detail::kernelScalarOf(a.dtype()), 0, static_cast<int64_t>(a.size()), storage.data());
        return storage.data();
    };
    std::vector<float> scaleFloats, biasFloats;
    const detail::DenseInput scaleData(scales);
    const detail::DenseInput biasData(biases);
    const void* s = asCompute(scales, scaleFloats);
    const void* b = asCompute(biases, biasFloats);
    dequantizeRows(layout, codeData.as<uint32_t>(), s ? s : scaleData.data(), b ? b : biasData.data(), computeType,
                   out.data<void>(), computeType);
}

void QuantizedMatmul::write_parameters(ParameterWriter& w) const {
    writeQuantization(w, parameters_);
    w.boolean(transpose_);
}

void QuantizedMatmul::eval(const std::vector<array>& inputs, array& out) {
    ProductInputs in(parameters_, transpose_, inputs);
    QuantizedProduct& product = in.product;
    const array& x = inputs[0];
    const int64_t k = x.shape(-1);
    std::vector<uint32_t> indices;
    // With one weight matrix the leading axes of x are folded into rows, so x of shape (5, 3, 512)
    // runs as a single product with 15 rows. The test on k avoids dividing by zero when x has no
    // columns.
    if (inputs[1].ndim() == 2) {
        product.xMatrices = 1;
        product.xRows = k == 0 ? 0 : static_cast<int64_t>(x.size()) / k;
        indices.assign(1, 0);
    } else {
        // x, codes, scales and biases carry the same (broadcast) batch axes.
        product.xMatrices = leadingSize(x.shape(), 2);
        product.xRows = x.shape(-2);
        indices.resize(static_cast<size_t>(product.xMatrices));
        // Matrix i of x meets matrix i of the weights, so one identity list serves as both lhs and
        // rhs.
        std::iota(indices.begin(), indices.end(), 0u);
    }
    product.batch = static_cast<int64_t>(indices.size());
    // The pointers are taken only after the vector has its final size, as resizing could move its
    // storage.
    product.lhs = indices.data();
    product.rhs = indices.data();
    runInto(product, out);
}

void GatherQMM::write_parameters(ParameterWriter& w) const {
    writeQuantization(w, parameters_);
    w.boolean(transpose_);
    w.boolean(leftSorted_);
    w.boolean(rightSorted_);
}

void GatherQMM::eval(const std::vector<array>& inputs, array& out) {
    ProductInputs in(parameters_, transpose_, inputs);
    QuantizedProduct& product = in.product;
    // Skips x, codes, scales and, in affine mode, biases to reach the lhs indices; the rhs indices
    // come right after.
    const size_t indexAt = parameters_.mode == QuantizationMode::affine ? 4 : 3;
    const std::vector<uint32_t> lhs = detail::indicesOf(inputs[indexAt]);
    const std::vector<uint32_t> rhs = detail::indicesOf(inputs[indexAt + 1]);
    product.xMatrices = leadingSize(inputs[0].shape(), 2);
    product.xRows = inputs[0].shape(-2);
    product.lhs = lhs.data();
    product.rhs = rhs.data();
    // Both lists were broadcast to one shape when the node was built, so the length of lhs is also
    // that of rhs.
    product.batch = static_cast<int64_t>(lhs.size());
    runInto(product, out);
}

}  // namespace tensor
