// The output head's quantized products and the greedy choice.
#include "qwen4/operators/Qwen4Head.hpp"

#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane::Qwen4Head {
namespace {

// Turns hidden states into logits and picks the largest logit of each row. Both logits overloads
// check their matrices here first and then share one quantized product. The array form of greedy
// brings the values to host memory and leaves the scan to the span form, which can also be called
// directly.
void checkHead(const tensor::array& hidden, const AffineWeights& head) {
    if (hidden.ndim() != 2 || head.experts() || hidden.shape(1) != head.inFeatures()) {
        qwen4ops::refuse("head: hidden " + qwen4ops::shapeList(hidden.shape()) + ", head in " +
                         std::to_string(head.inFeatures()));
    }
}

tensor::array productHead(const tensor::array& hidden, const AffineWeights& head, tensor::StreamOrDevice stream) {
    // The true argument asks for the transposed product: the head is stored [out, in], and hidden
    // [T, in] must give [T, out].
    return tensor::quantized_matmul(hidden, head.packed(), head.scales(), head.biases(), true,
                                    static_cast<int>(head.groupSize()), static_cast<int>(head.bits()), "affine",
                                    stream);
}

}  // namespace

tensor::array logits(const tensor::array& hidden, const AffineWeights& head, tensor::StreamOrDevice stream) {
    checkHead(hidden, head);
    return productHead(hidden, head, stream);
}

tensor::array logits(const tensor::array& hidden, const std::vector<AffineWeights>& windows,
                     tensor::StreamOrDevice stream) {
    if (windows.empty()) qwen4ops::refuse("head: no tiles");
    // Every window is checked before the first product is built, so a bad last window is refused
    // without partial work.
    for (const auto& window : windows) checkHead(hidden, window);
    std::vector<tensor::array> products;
    products.reserve(windows.size());
    for (const auto& window : windows) products.push_back(productHead(hidden, window, stream));
    // The order of the windows sets the token ids: after windows of 100 and 50 rows, column 120 is
    // row 20 of the second.
    return products.size() == 1 ? products.front() : tensor::concatenate(std::move(products), -1, stream);
}

std::vector<std::int64_t> greedy(const tensor::array& logits) {
    if (logits.ndim() != 2 || logits.shape(1) < 1) {
        qwen4ops::refuse("greedy: logits " + qwen4ops::shapeList(logits.shape()));
    }
    // With no rows this ends in the span form's refusal, which reports 0 logits in 0 rows.
    if (logits.shape(0) == 0) return greedy(std::span<const float>(), 0);
    // The scan walks a raw pointer row by row, so the values must be float32, densely packed and
    // evaluated before data is read.
    auto host = tensor::contiguous(tensor::astype(logits, tensor::float32));
    tensor::eval({host});
    return greedy(std::span<const float>(host.data<float>(), host.size()), logits.shape(0));
}

std::vector<std::int64_t> greedy(std::span<const float> values, std::int64_t rows) {
    const auto count = static_cast<std::int64_t>(values.size());
    // Testing rows first keeps the remainder from dividing by zero; passing all three tests means
    // width is at least 1, so row[0] exists.
    if (rows <= 0 || count <= 0 || count % rows != 0) {
        qwen4ops::refuse("greedy: " + std::to_string(count) + " logits in " + std::to_string(rows) + " rows");
    }
    const std::int64_t width = count / rows;
    std::vector<std::int64_t> tokens(static_cast<size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = values.data() + r * width;
        std::int64_t best = 0;
        float max = row[0];
        for (std::int64_t j = 1; j < width; ++j) {
            // For {2, NaN, 5, 5} the comparison fails at NaN, succeeds at index 2 and fails on the
            // tie, giving 2.
            if (max < row[j]) {
                best = j;
                max = row[j];
            }
        }
        tokens[static_cast<size_t>(r)] = best;
    }
    return tokens;
}

}  // namespace corvane::Qwen4Head
