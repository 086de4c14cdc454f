// Mixer weight checks, the mix and the update.
#include "qwen4/operators/Qwen4GatedResidual.hpp"

#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::Qwen4GatedResidual {
namespace {

using tensor::array;

// Checks a mixer's weights at construction, then mixes S residual streams into one D-wide input
// and adds a branch's output back to them. mix normalizes h, sends it through down, a scaled SiLU
// and up to get a sigmoid gate per stream and feature, and averages the gated streams. Where the
// inject kind allows, it also returns the gains that update multiplies the branch by. Both
// functions lay a row out stream by stream, with stream s in columns s*D up to (s+1)*D.
std::string features(const AffineWeights& w) {
    return std::to_string(w.outFeatures()) + "x" + std::to_string(w.inFeatures());
}

array columns(const array& m, int from, int to) { return tensor::slice(m, {0, from}, {m.shape(0), to}); }

array scalar(double value, const array& like) { return array(static_cast<float>(value), like.dtype()); }

}  // namespace

Weights::Weights(array normWeightIn, AffineWeights downIn, AffineWeights upIn, Inject injectIn, std::int64_t S,
                 std::int64_t D)
    : normWeight(std::move(normWeightIn)),
      down(std::move(downIn)),
      up(std::move(upIn)),
      inject(std::move(injectIn)),
      streams(S),
      hidden(D) {
    std::int64_t width = 0;
    // The product is formed only once both factors are known to be positive; width is then the S*D
    // that the shape checks below compare with.
    if (S < 1 || D < 1 || __builtin_mul_overflow(S, D, &width))
        qwen4ops::refuse("a mixer needs streams and a hidden size");
    const std::string sd = std::to_string(width);
    if (normWeight.ndim() != 1 || normWeight.shape(0) != width) {
        qwen4ops::refuse("hc_norm weight " + qwen4ops::shapeList(normWeight.shape()) + " is not [" + sd + "]");
    }
    if (down.experts() || up.experts() || down.inFeatures() != width || up.outFeatures() != width) {
        qwen4ops::refuse("mixer down " + features(down) + " and up " + features(up) + " do not fit S*D = " + sd);
    }
    const std::int64_t r = up.inFeatures(), R = down.outFeatures();
    switch (inject.kind) {
        case Inject::Kind::mergedIntoDown:
            // A merged down yields the r rank columns first and the S inject columns after them,
            // so S = 4 with r = 64 needs 68 rows.
            if (R != S + r) {
                qwen4ops::refuse("merged inject: down has " + std::to_string(R) + " rows, rank " + std::to_string(r) +
                                 " plus " + std::to_string(S) + " inject rows is " + std::to_string(S + r));
            }
            break;
        case Inject::Kind::separate: {
            // The presence test has to stay first, because the tests after it dereference the
            // optional.
            const bool fits = inject.matrix && !inject.matrix->experts() && inject.matrix->outFeatures() == S &&
                              inject.matrix->inFeatures() == width;
            if (R != r || !fits) {
                qwen4ops::refuse("split inject: down has " + std::to_string(R) + " rows for rank " + std::to_string(r) +
                                 ", inject is " + (inject.matrix ? features(*inject.matrix) : std::string("absent")));
            }
            break;
        }
        case Inject::Kind::none:
            if (R != r) {
                qwen4ops::refuse("final mixer: down has " + std::to_string(R) + " rows for rank " + std::to_string(r));
            }
            break;
    }
    lowRank = r;
}

Output mix(const array& h, const Weights& w, Qwen4NormWeightConvention convention, float eps) {
    using namespace tensor;
    const std::int64_t S = w.streams, D = w.hidden, r = w.lowRank;
    if (h.ndim() != 2 || h.shape(1) != S * D) {
        qwen4ops::refuse("hyper-connection input " + qwen4ops::shapeList(h.shape()) + " is not [T, " +
                         std::to_string(S * D) + "]");
    }
    const int T = h.shape(0), s = static_cast<int>(S), d = static_cast<int>(D);
    const array xn = Qwen4RMSNorm::apply(h, w.normWeight, convention, D, eps);
    const array m = w.down.matmul(xn);
    // S is at least 1, so a merged down is always wider than r and gets cut here; for the other
    // kinds the constructor made its width exactly r.
    const array u = m.shape(1) == r ? m : columns(m, 0, static_cast<int>(r));
    // Dividing by S comes before the SiLU and so changes its shape, not just its scale: u = 4 with
    // S = 4 gives y = 1 and then 1 * sigmoid(1), about 0.73.
    array y = divide(u, scalar(static_cast<double>(S), u));
    y = multiply(y, sigmoid(y));
    const array gates = sigmoid(w.up.matmul(y));
    // The gates are independent sigmoids that need not sum to one; the mean over axis 1 divides by
    // S. What is averaged is the normalized xn, not h.
    const array mixed = mean(multiply(reshape(gates, {T, s, d}), reshape(xn, {T, s, d})), 1);
    std::optional<array> gains;
    if (w.inject.kind != Inject::Kind::none) {
        // Merged gains come from the columns of down's output after the rank part, while a
        // separate matrix reads the normalized input directly.
        const array v = w.inject.kind == Inject::Kind::mergedIntoDown
                            ? columns(m, static_cast<int>(r), static_cast<int>(r + S))
                            : w.inject.matrix->matmul(xn);
        // v = 0 gives a gain of exactly 1, which adds the branch unchanged; v = S gives about
        // 1.46.
        gains = multiply(scalar(2, v), sigmoid(divide(v, scalar(static_cast<double>(S), v))));
    }
    return Output{mixed, gains};
}

array update(const array& residual, const array& branch, const array& inject) {
    using namespace tensor;
    // S is not passed in but read from inject's width, and the product is taken in 64 bits so that
    // it cannot wrap before the comparison.
    const bool fits =
        residual.ndim() == 2 && branch.ndim() == 2 && inject.ndim() == 2 && residual.shape(0) == branch.shape(0) &&
        residual.shape(0) == inject.shape(0) &&
        static_cast<std::int64_t>(residual.shape(1)) == static_cast<std::int64_t>(inject.shape(1)) * branch.shape(1);
    if (!fits) {
        qwen4ops::refuse("update: residual " + qwen4ops::shapeList(residual.shape()) + ", branch " +
                         qwen4ops::shapeList(branch.shape()) + ", inject " + qwen4ops::shapeList(inject.shape()));
    }
    const int T = branch.shape(0), D = branch.shape(1), S = inject.shape(1);
    // Broadcasting [T, 1, D] against [T, S, 1] gives every stream its own scaled copy of the
    // branch. With branch {1, 2} and gains {0.5, 1} the row added is {0.5, 1, 1, 2}.
    const array added = multiply(reshape(branch, {T, 1, D}), reshape(inject, {T, S, 1}));
    return add(residual, reshape(added, residual.shape()));
}

}  // namespace corvane::Qwen4GatedResidual
