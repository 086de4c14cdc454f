// QSA weight checks, rotary tables and rotation, norm and projections.
#include "qwen4/operators/Qwen4SparseAttention.hpp"

#include <cmath>
#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane {
namespace {

using tensor::array;

[[noreturn]] void failSparseAttention(std::string message) {
    throw Qwen4SparseAttentionError::configuration(std::move(message));
}

// A stack of per-expert matrices is refused even when its feature counts fit, and the message then
// includes the stack's size.
void checkModule(const AffineWeights& w, const char* label, std::int64_t out, std::int64_t in) {
    if (!w.experts() && w.outFeatures() == out && w.inFeatures() == in) return;
    std::string message =
        std::string(label) + " is [" + std::to_string(w.outFeatures()) + ", " + std::to_string(w.inFeatures()) + "]";
    if (w.experts()) message += " in a stack of " + std::to_string(*w.experts());
    failSparseAttention(message + "; the geometry needs [" + std::to_string(out) + ", " + std::to_string(in) + "]");
}

// The weight must be a vector of exactly n values; an integer dtype is refused even if the length
// fits.
void checkNorm(const array& w, const char* label, std::int64_t n) {
    const auto d = w.dtype();
    const bool floating = d == tensor::float16 || d == tensor::bfloat16 || d == tensor::float32 ||
                          d == tensor::float64 || d == tensor::complex64;
    if (w.ndim() == 1 && w.shape(0) == n && floating) return;
    failSparseAttention(std::string(label) + " is " + qwen4ops::shapeList(w.shape()) + " " +
                        std::string(tensor::dtype_name(d)) + "; the geometry needs [" + std::to_string(n) + "]");
}

// Maps the last axis of x from the module's input features to its output features, working
// directly on the packed weights with their scales and biases.
array productSparseAttention(const array& x, const AffineWeights& w) {
    return tensor::quantized_matmul(x, w.packed(), w.scales(), w.biases(), true, static_cast<int>(w.groupSize()),
                                    static_cast<int>(w.bits()), "affine");
}

}  // namespace

// q_proj carries queries and gate together, hence the factor 2: 8 heads of 64 need 1024 rows.
// index_qk_proj holds one key head beside its query heads, so 4 query heads of 32 need 160 rows.
// `project` and `projectOneToken` reshape and slice by these sizes without checking them again.
void Qwen4SparseAttentionWeights::validate(const Qwen4SparseAttentionGeometry& g) const {
    const std::int64_t H = g.heads(), KV = g.keyValueHeads(), D = g.headDimension(), hidden = g.hiddenSize();
    checkModule(queryAndGate, "q_proj", 2 * H * D, hidden);
    checkModule(key, "k_proj", KV * D, hidden);
    checkModule(value, "v_proj", KV * D, hidden);
    checkModule(output, "o_proj", hidden, H * D);
    checkModule(indexerProjection, "index_qk_proj", (g.indexerHeads() + 1) * g.indexerHeadDimension(), hidden);
    checkNorm(queryNorm, "q_norm", D);
    checkNorm(keyNorm, "k_norm", D);
    checkNorm(indexerQueryNorm, "q_layernorm", g.indexerHeadDimension());
    checkNorm(indexerKeyNorm, "k_layernorm", g.indexerHeadDimension());
}

Qwen4SparseAttentionRotary::Qwen4SparseAttentionRotary(std::int64_t dimensionIn, double theta)
    : dimension(dimensionIn) {
    // Below 2 there is no pair to rotate, and the frequency list stays empty.
    if (dimension < 2) return;
    for (std::int64_t i = 0; i < dimension / 2; ++i) {
        // Frequency i is theta^(-2i / dimension): for dimension 4 and theta 10000 the exponents 0
        // and 0.5 give 1 and 0.01. The exponent is rounded to float before the double power, and
        // the power again before the division, so changing these casts can change the last bits of
        // the tables.
        const float e = static_cast<float>(2 * i) / static_cast<float>(dimension);
        const double p = std::pow(theta, static_cast<double>(e));
        inverseFrequencies.push_back(1.0f / static_cast<float>(p));
    }
}

Qwen4SparseAttentionRotary::Qwen4SparseAttentionRotary(const Qwen4SparseAttentionGeometry& g)
    : Qwen4SparseAttentionRotary(g.rotaryDimension(), g.ropeTheta()) {}

Qwen4SparseAttentionRotary::Tables Qwen4SparseAttentionRotary::tables(
    const std::vector<std::int64_t>& positions) const {
    Tables t;
    t.cosines.reserve(positions.size() * inverseFrequencies.size());
    t.sines.reserve(positions.size() * inverseFrequencies.size());
    for (const auto p : positions) {
        for (const float f : inverseFrequencies) {
            // The angle is rounded to float32 before the double cosine and sine are taken. Values
            // are appended position by position, which is the row order `tableArrays` relies on.
            const float angle = static_cast<float>(p) * f;
            t.cosines.push_back(static_cast<float>(std::cos(static_cast<double>(angle))));
            t.sines.push_back(static_cast<float>(std::sin(static_cast<double>(angle))));
        }
    }
    return t;
}

std::pair<array, array> Qwen4SparseAttentionRotary::tableArrays(const std::vector<std::int64_t>& positions) const {
    const auto t = tables(positions);
    const tensor::Shape shape{static_cast<int>(positions.size()), static_cast<int>(dimension / 2)};
    return {array(t.cosines.data(), shape, tensor::float32), array(t.sines.data(), shape, tensor::float32)};
}

array Qwen4SparseAttentionRotary::apply(const array& x, const std::vector<std::int64_t>& positions) const {
    const auto [cos, sin] = tableArrays(positions);
    return apply(x, cos, sin);
}

// Element i of the leading `dimension` values is paired with element i + dimension / 2, not with
// its neighbour: for dimension 4 the pairs are (0, 2) and (1, 3). The halves are combined element
// by element, so `dimension` has to be even.
array Qwen4SparseAttentionRotary::apply(const array& x, const array& cosines, const array& sines) const {
    using namespace tensor;
    const int half = static_cast<int>(dimension / 2), R = static_cast<int>(dimension);
    Shape tableShape(static_cast<size_t>(x.ndim()), 1);
    // The middle axes of the table get length 1, so all heads of a position share its row. For x
    // [5, 8, 64] and dimension 32 the tables become [5, 1, 16].
    tableShape.front() = cosines.shape(0);
    tableShape.back() = half;
    const array cos = reshape(cosines, tableShape), sin = reshape(sines, tableShape);
    const array xf = astype(x, float32);
    const auto lastRange = [&](int from, int to) {
        Shape start(static_cast<size_t>(x.ndim()), 0), stop = x.shape();
        start.back() = from;
        stop.back() = to;
        return slice(xf, start, stop);
    };
    const array x1 = lastRange(0, half), x2 = lastRange(half, R);
    // With cosine 0 and sine 1, a pair (1, 2) becomes (-2, 1).
    std::vector<array> parts{subtract(multiply(x1, cos), multiply(x2, sin)), add(multiply(x2, cos), multiply(x1, sin))};
    const int W = x.shape().back();
    // The tail is added only when there is one; with R = W the two rotated halves already fill the
    // axis.
    if (R < W) parts.push_back(lastRange(R, W));
    return astype(concatenate(std::move(parts), -1), x.dtype());
}

namespace Qwen4SparseAttention {

// Epsilon is added to the mean square before the root, so with a positive epsilon an all-zero
// vector gives zeros instead of a division by zero. The cast back to x's dtype comes last, after
// the weight.
array normalize(const array& x, const array& weight, const Qwen4SparseAttentionGeometry& g) {
    using namespace tensor;
    const array xf = astype(x, float32);
    const array y = multiply(xf, rsqrt(add(mean(multiply(xf, xf), -1, true), array(g.normEpsilon(), float32))));
    array w = astype(weight, float32);
    if (g.normConvention() == Qwen4SparseAttentionNormConvention::offsetOne) w = add(w, array(1.0f, float32));
    return astype(multiply(y, w), x.dtype());
}

Projected project(const array& x, const std::vector<std::int64_t>& positions, const Qwen4SparseAttentionGeometry& g,
                  const Qwen4SparseAttentionWeights& w, const Qwen4SparseAttentionRotary& rotary) {
    using namespace tensor;
    const int T = x.shape(0), H = static_cast<int>(g.heads()), KV = static_cast<int>(g.keyValueHeads()),
              D = static_cast<int>(g.headDimension()), IH = static_cast<int>(g.indexerHeads()),
              ID = static_cast<int>(g.indexerHeadDimension());
    // Each head's queries and gate lie side by side, so the heads are split before slicing. With H
    // = 2 and D = 3, outputs 0-2 and 6-8 are queries while 3-5 and 9-11 are gate; cutting the flat
    // row in half would mix the heads.
    const array q = reshape(productSparseAttention(x, w.queryAndGate), {T, H, 2 * D});
    const array queryPart = slice(q, {0, 0, 0}, {T, H, D});
    const array gatePart = slice(q, {0, 0, D}, {T, H, 2 * D});
    const array k = reshape(productSparseAttention(x, w.key), {T, KV, D});
    // Here all query heads come first and the key head last, so the flat row can be cut at IH *
    // ID.
    const array i = productSparseAttention(x, w.indexerProjection);
    // Queries and keys are normed before they are rotated. The norm weight can differ between the
    // two elements of a rotated pair, so swapping the steps would change the result. The gate, the
    // values and both indexer parts leave as plain projections.
    return Projected{rotary.apply(normalize(queryPart, w.queryNorm, g), positions),
                     reshape(gatePart, {T, H * D}),
                     rotary.apply(normalize(k, w.keyNorm, g), positions),
                     reshape(productSparseAttention(x, w.value), {T, KV, D}),
                     reshape(slice(i, {0, 0}, {T, IH * ID}), {T, IH, ID}),
                     slice(i, {0, IH * ID}, {T, (IH + 1) * ID})};
}

OneTokenProjection projectOneToken(const array& x, const array& cosines, const array& sines,
                                   const Qwen4SparseAttentionGeometry& g, const Qwen4SparseAttentionWeights& w) {
    using namespace tensor;
    const int H = static_cast<int>(g.heads()), KV = static_cast<int>(g.keyValueHeads()),
              D = static_cast<int>(g.headDimension()), IH = static_cast<int>(g.indexerHeads()),
              ID = static_cast<int>(g.indexerHeadDimension());
    // Only its `dimension` matters here, because the cosines and sines come from the caller.
    const Qwen4SparseAttentionRotary rotary(g);
    const array q = reshape(productSparseAttention(x, w.queryAndGate), {1, H, 2 * D});
    const array queries = rotary.apply(normalize(slice(q, {0, 0, 0}, {1, H, D}), w.queryNorm, g), cosines, sines);
    const array k = reshape(productSparseAttention(x, w.key), {1, KV, D});
    const array i = productSparseAttention(x, w.indexerProjection);
    const array indexQueries = reshape(slice(i, {0, 0}, {1, IH * ID}), {1, IH, ID});
    // The H query heads are grouped under their key-value heads in consecutive runs: with H = 8
    // and KV = 2, heads 0-3 go to the first and 4-7 to the second, so KV must divide H. The
    // float32 casts follow the rotation, which has already rounded to x's dtype. Unlike in
    // `project`, the index queries are normed and rotated here, while the raw key still has no
    // norm applied.
    return OneTokenProjection{
        reshape(astype(queries, float32), {KV, H / KV, D}),
        reshape(slice(q, {0, 0, D}, {1, H, 2 * D}), {1, H * D}),
        rotary.apply(normalize(k, w.keyNorm, g), cosines, sines),
        reshape(productSparseAttention(x, w.value), {1, KV, D}),
        astype(rotary.apply(normalize(indexQueries, w.indexerQueryNorm, g), cosines, sines), float32),
        slice(i, {0, IH * ID}, {1, (IH + 1) * ID})};
}

}  // namespace Qwen4SparseAttention

}  // namespace corvane
