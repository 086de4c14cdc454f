// Router scores, the host-side choice and its boundary gap, and the routing weights.
#include "qwen4/operators/Qwen4Router.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::Qwen4Router {
namespace {

using tensor::array;

// Steps of the scores' precision from zero, negative below it; bfloat16 steps drop the 16 bits
// that bfloat16 does not hold.
std::int64_t steps(float score, int shift) {
    // Apart from the sign bit, the bit pattern of a float grows with its magnitude, so
    // neighbouring values differ by one. 1.0f is 0x3F800000 and the next float 0x3F800001, a
    // distance of 1. Both zeros map to 0, which keeps the count continuous across the sign.
    const auto bits = std::bit_cast<std::uint32_t>(score);
    const auto magnitude = static_cast<std::int64_t>((bits & 0x7FFFFFFFu) >> shift);
    return (bits & 0x80000000u) != 0 ? -magnitude : magnitude;
}

}  // namespace

bool precedes(std::int64_t a, std::int64_t b, const float* scores) {
    const float x = scores[a], y = scores[b];
    const bool xNaN = std::isnan(x), yNaN = std::isnan(y);
    // Equal scores, including +0 against -0, fall through to the index, as do pairs with a NaN,
    // for which `x > y` would be false both ways and leave the sort without a consistent order.
    if (!xNaN && !yNaN && x != y) return x > y;
    if (xNaN != yNaN) return yNaN;
    return a < b;
}

// Builds x [T, H] times the transposed weight [H, E]. Under topKThenSoftmax the result stays as
// float32 logits, and `choose` applies the softmax to the chosen ones. Otherwise the softmax runs
// here over all E experts, and `choose` only rescales.
array scores(const array& x, const array& routerWeight, std::int64_t k, Qwen4RouterArithmetic arithmetic) {
    using namespace tensor;
    if (x.ndim() != 2 || routerWeight.ndim() != 2 || routerWeight.shape(1) != x.shape(1)) {
        qwen4ops::refuse("router: hidden " + qwen4ops::shapeList(x.shape()) + " and weight " +
                         qwen4ops::shapeList(routerWeight.shape()) + " do not agree");
    }
    const std::int64_t E = routerWeight.shape(0);
    if (k < 1 || k > E) qwen4ops::refuse("router: top " + std::to_string(k) + " of " + std::to_string(E) + " experts");
    if (arithmetic == Qwen4RouterArithmetic::topKThenSoftmax) {
        return matmul(astype(x, float32), transpose(astype(routerWeight, float32), {1, 0}));
    }
    return softmax(matmul(x, transpose(routerWeight, {1, 0})), -1, true);
}

Selection route(const array& x, const array& routerWeight, std::int64_t k, Qwen4RouterArithmetic arithmetic) {
    const array s = scores(x, routerWeight, k, arithmetic);
    // The host copy is float32 and row contiguous because `choose` reads it through a raw pointer.
    // `s` keeps its own dtype for the weights and the gap.
    const array host = tensor::contiguous(tensor::astype(s, tensor::float32));
    tensor::eval({host});
    return choose(s, host, k, arithmetic);
}

Selection choose(const array& scores, const array& host, std::int64_t k, Qwen4RouterArithmetic arithmetic) {
    using namespace tensor;
    // The loop below indexes the host memory directly as t * E + expert, so a different shape,
    // dtype or layout would read wrong values.
    if (scores.ndim() != 2 || host.shape() != scores.shape() || host.dtype() != float32 ||
        !host.flags().row_contiguous) {
        qwen4ops::refuse("router: scores " + qwen4ops::shapeList(scores.shape()) + " with float32 values " +
                         qwen4ops::shapeList(host.shape()));
    }
    const std::int64_t E = scores.shape(1);
    if (k < 1 || k > E) qwen4ops::refuse("router: top " + std::to_string(k) + " of " + std::to_string(E) + " experts");
    const int T = scores.shape(0);
    const float* values = host.data<float>();
    const int shift = scores.dtype() == bfloat16 ? 16 : 0;

    Selection selection{{}, array(0), array(0.0f), scores, {}};
    std::vector<std::int32_t> flat;
    std::vector<std::int64_t> order(static_cast<size_t>(E));
    // One entry beyond k is sorted as well, since it is the best expert left out. With k = 2 and E
    // = 5 three entries are ordered; with k = E there is no such entry.
    const auto ranked = std::min<std::int64_t>(k + 1, E);
    for (int t = 0; t < T; ++t) {
        const float* row = values + static_cast<std::ptrdiff_t>(t) * E;
        std::iota(order.begin(), order.end(), std::int64_t{0});
        std::partial_sort(order.begin(), order.begin() + ranked, order.end(),
                          [row](std::int64_t a, std::int64_t b) { return precedes(a, b, row); });
        selection.ids.emplace_back(order.begin(), order.begin() + k);
        for (std::int64_t i = 0; i < k; ++i) flat.push_back(static_cast<std::int32_t>(order[static_cast<size_t>(i)]));
        if (k == E) {
            selection.boundaryGapSteps.push_back(noBoundaryGap);
        } else {
            // For a row {0.5, 0.25, 0.5} and k = 1 the order is 0, 2, 1: expert 0 is chosen and
            // the gap is 0, a tie settled by index alone.
            const std::int64_t gap =
                steps(row[order[static_cast<size_t>(k - 1)]], shift) - steps(row[order[static_cast<size_t>(k)]], shift);
            // The difference can be negative when the expert left out scores NaN, whose bits lie
            // above every finite magnitude, so the absolute value is stored.
            selection.boundaryGapSteps.push_back(gap < 0 ? -gap : gap);
        }
    }
    selection.indices = array(flat.data(), {T, static_cast<int>(k)}, int32);
    // Gathers from `scores` rather than from the host copy, so the weights keep the scores' dtype.
    const array chosen = take_along_axis(scores, selection.indices, -1);
    // Either way each position's weights are normalised over its k chosen experts only. Chosen
    // probabilities 0.5 and 0.25 become about 0.667 and 0.333.
    selection.weights = arithmetic == Qwen4RouterArithmetic::topKThenSoftmax ? softmax(chosen, -1, false)
                                                                             : divide(chosen, sum(chosen, -1, true));
    return selection;
}

}  // namespace corvane::Qwen4Router
