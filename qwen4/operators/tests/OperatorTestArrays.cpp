// Held values of test arrays.
#include "qwen4/operators/tests/OperatorTestArrays.hpp"

#include "qwen4/reference/QwenOperatorReference.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane::qwen4opstest {

std::vector<double> heldValues(const std::vector<double>& values, tensor::Dtype dtype) {
    std::vector<double> held(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Rounds to float32 before bfloat16, the same two steps as arrayOf, so both sides of a
        // comparison see identical values.
        const double single = static_cast<float>(values[i]);
        held[i] = dtype == tensor::bfloat16 ? qwenreference::roundToBFloat16(single) : single;
    }
    return held;
}

std::vector<std::uint8_t> bytesOf(const tensor::array& a) {
    // A view may have strides or gaps; the contiguous form makes nbytes from the data pointer
    // exactly the elements in row-major order.
    auto dense = tensor::contiguous(a);
    tensor::eval({dense});
    const auto* p = dense.data<std::uint8_t>();
    return std::vector<std::uint8_t>(p, p + dense.nbytes());
}

std::pair<AffineWeights, std::vector<double>> matrix(int out, int in, std::uint32_t seed, double range) {
    const auto w =
        arrayOf(seededValues(static_cast<size_t>(out * in), seed, -range, range), {out, in}, tensor::bfloat16);
    // The reference values come from these quantized bytes, not from w, so quantization error does
    // not count as a difference between operator and reference.
    const auto q = tensor::quantize(w, 32, 4);
    AffineWeights weights(q[0], q[1], q[2], 32, 4);
    return {weights, qwenreference::affineRows(bytesOf(q[0]), bytesOf(q[1]), bytesOf(q[2]), out, in, 4, 32)};
}

}  // namespace corvane::qwen4opstest
