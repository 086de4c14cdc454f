/*
 * Turns M residual streams into one branch input and folds the branch's output back into them.
 * prepare flattens the streams, projects them to M·(M+2) coefficients with mixes, has split turn
 * those into pre, post and combination, and contracts the streams with pre; merge later needs the
 * post and combination of that same Split. headMix follows the same path with M coefficients and
 * neither post nor Sinkhorn rounds. The arithmetic runs in float32 whatever the input dtype, and
 * the entry points check shapes before building on them, because the inner helpers check nothing.
 */
#include "deepseek-arithmetic/DeepSeekV4HyperConnections.hpp"

#include <cmath>
#include <string>

#include "deepseek-arithmetic/CompiledSinkhornCache.hpp"
#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4HyperConnections {

namespace {

using tensor::array;
using Phase = DeepSeekV4PhaseAccounting::Phase;

[[noreturn]] void refuse(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::HyperConnection{std::move(message)});
}

using deepseekV4::isFinitePositive;

// One row of mixes holds M values for pre, M for post and M·M for the combination, hence M·(M+2):
// M = 4 gives 4 + 4 + 16 = 24.
std::int64_t mixedWidth(std::int64_t m) {
    const auto width = checkedMultiply<std::int64_t>(m, m + 2);
    if (!width || m + 2 < m) refuse("mixed width overflows Int");
    return *width;
}

// The finiteness check of split and headMix, timed as the accounting wants: one census record at
// the operator's site and one at finitenessSweep; the check's time on gpuWait; the whole step
// less the GPU time booked meanwhile on finitenessSweep, also when the check throws.
template <typename Check>
void measuredCheck(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4EvalSite site, Check&& check) {
    if (accounting == nullptr) {
        check();
        return;
    }
    // Declared before wait and so destroyed after it: the gpuWait time is already booked when this
    // charge works out what to subtract. In the other order the wait would be counted in both
    // phases.
    const deepseekV4::ExclusiveCharge charge(accounting, Phase::finitenessSweep);
    if (accounting->evalCensus() && accounting->evalCensus()->isEnabled()) {
        accounting->recordEvaluation(site);
        accounting->recordEvaluation(DeepSeekV4EvalSite::finitenessSweep);
    }
    const deepseekV4::PlainCharge wait(accounting, Phase::gpuWait);
    check();
}

}  // namespace

array mixes(const array& x, const array& function, float normEpsilon) {
    using namespace tensor;
    // r is one factor per item, [items, 1]. Scaling the product by it equals normalising x first,
    // and normEpsilon keeps it finite for an all-zero row.
    const array r = rsqrt(add(mean(multiply(x, x), -1, true), array(normEpsilon, float32)));
    return multiply(matmul(x, transpose(astype(function, float32))), r);
}

array contract(const array& residual, const array& pre) {
    using namespace tensor;
    // pre becomes [items, M, 1] to broadcast over hidden, and the sum over axis 1 removes the
    // stream axis. The cast back comes last, so the sum itself keeps float32 precision.
    return astype(sum(multiply(expand_dims(astype(pre, float32), -1), astype(residual, float32)), 1), residual.dtype());
}

std::vector<array> sinkhorn(const array& mixes, const array& scale, const array& base, std::int64_t multiplicity,
                            std::int64_t iterations, float epsilon) {
    using namespace tensor;
    const int m = static_cast<int>(multiplicity);
    const array mixes32 = astype(mixes, float32);
    const array base32 = astype(base, float32);
    const array s = astype(scale, float32);
    // The two cut points give three parts: for M = 4, columns 0 to 3, 4 to 7 and 8 to 23. base is
    // cut at the same places so that each part meets its own offsets.
    const auto parts = split(mixes32, Shape{m, 2 * m}, -1);
    const auto baseParts = split(base32, Shape{m, 2 * m}, -1);
    // A slice keeps the factor as a one-element array, which broadcasts over its part.
    const auto scalar = [&](int i) { return slice(s, {i}, {i + 1}); };
    const array eps(epsilon, float32);
    // A zero logit gives pre = 0.5 + eps and post = 1. The added eps keeps pre above zero even
    // when the sigmoid underflows; post gets no such floor and lies between 0 and 2.
    const array pre = add(sigmoid(add(multiply(parts[0], scalar(0)), baseParts[0])), eps);
    const array post = multiply(array(2.0f, float32), sigmoid(add(multiply(parts[1], scalar(1)), baseParts[1])));
    array c = reshape(add(multiply(parts[2], scalar(2)), baseParts[2]), {mixes.shape(0), m, m});
    // The softmax already makes each row sum to 1, so together with the column division below it
    // is the first round. eps keeps every entry positive.
    c = add(softmax(c, -1, true), eps);
    c = divide(c, add(sum(c, -2, true), eps));
    // Starts at 1 because the first round is done: iterations = 1 skips the loop. Each round
    // divides by row sums, then by column sums. Ending on columns leaves those sums just under 1,
    // by the eps in the divisor, while row sums are only approximately 1.
    for (std::int64_t round = 1; round < iterations; ++round) {
        c = divide(c, add(sum(c, -1, true), eps));
        c = divide(c, add(sum(c, -2, true), eps));
    }
    return {pre, post, c};
}

Split split(const array& mixes, const array& scale, const array& base, std::int64_t multiplicity,
            std::int64_t iterations, DeepSeekV4PhaseAccounting* accounting, bool checkScale,
            CompiledSinkhornCache* compiled, float epsilon) {
    if (multiplicity < 1 || iterations < 1 || !isFinitePositive(epsilon))
        refuse("multiplicity, iterations, and epsilon must be positive");
    const std::int64_t width = mixedWidth(multiplicity);
    if (mixes.ndim() != 2 || mixes.shape(1) != width)
        refuse("mixes must be [items, " + std::to_string(width) + "], got " + deepseekV4::shapeText(mixes.shape()));
    if (scale.ndim() != 1 || scale.shape(0) != 3)
        refuse("scale must be [3], got " + deepseekV4::shapeText(scale.shape()));
    if (base.ndim() != 1 || base.shape(0) != width)
        refuse("base must be [" + std::to_string(width) + "], got " + deepseekV4::shapeText(base.shape()));
    // Reading the values forces an evaluation, so the check is optional and runs only once scale
    // is known to have shape [3].
    if (checkScale)
        measuredCheck(accounting, DeepSeekV4EvalSite::hyperConnectionSplit,
                      [&] { requireFiniteScale(tensor::astype(scale, tensor::float32)); });
    if (!checkedMultiply<std::int64_t>(2, multiplicity)) refuse("split boundary overflows Int");
    std::vector<array> results;
    // Multiplicity, iterations and epsilon select the compiled function; only the three arrays are
    // passed to it. Both paths must return pre, post and combination in this order.
    if (compiled != nullptr)
        results = compiled->split(multiplicity, iterations, epsilon)({mixes, scale, base});
    else
        results = sinkhorn(mixes, scale, base, multiplicity, iterations, epsilon);
    return Split{results[0], results[1], results[2]};
}

PreparedBranch prepare(const array& residual, const array& function, const array& scale, const array& base,
                       std::int64_t multiplicity, std::int64_t iterations, DeepSeekV4PhaseAccounting* accounting,
                       bool checkScale, float epsilon, float normEpsilon, CompiledSinkhornCache* compiled) {
    using namespace tensor;
    if (residual.ndim() != 3 || residual.shape(1) != multiplicity)
        refuse("residual must be [items, " + std::to_string(multiplicity) + ", hidden], got " +
               deepseekV4::shapeText(residual.shape()));
    if (!isFinitePositive(normEpsilon)) refuse("norm epsilon must be finite and positive");
    const auto flat = checkedMultiply<std::int64_t>(multiplicity, residual.shape(2));
    if (!flat) refuse("flattened residual width overflows Int");
    const std::int64_t width = mixedWidth(multiplicity);
    if (function.ndim() != 2 || function.shape(0) != width || function.shape(1) != *flat)
        refuse("function must be [" + std::to_string(width) + ", " + std::to_string(*flat) + "], got " +
               deepseekV4::shapeText(function.shape()));
    // The cast cannot truncate: flat has just been matched against an extent of function.
    const array x = reshape(astype(residual, float32), {residual.shape(0), static_cast<int32_t>(*flat)});
    // iterations, epsilon, scale and base are not checked above; split refuses bad ones.
    Split s = split(mixes(x, function, normEpsilon), scale, base, multiplicity, iterations, accounting, checkScale,
                    compiled, epsilon);
    // Takes the unflattened residual in its own dtype, which is what gives the input that dtype.
    const array input = contract(residual, s.pre);
    return PreparedBranch{input, std::move(s)};
}

// M and hidden are read from residual and the others are held to them. Without this, an extent of
// 1 could broadcast silently into a wrong result.
bool mergeShapesAgree(const array& branch, const array& residual, const array& post, const array& combination) {
    return branch.ndim() == 2 && residual.ndim() == 3 && branch.shape(0) == residual.shape(0) &&
           branch.shape(1) == residual.shape(2) && post.ndim() == 2 && post.shape(0) == residual.shape(0) &&
           post.shape(1) == residual.shape(1) && combination.ndim() == 3 && combination.shape(0) == residual.shape(0) &&
           combination.shape(1) == residual.shape(1) && combination.shape(2) == residual.shape(1);
}

array merge(const array& branch, const array& residual, const array& post, const array& combination) {
    using namespace tensor;
    if (!mergeShapesAgree(branch, residual, post, combination))
        refuse("branch, residual, post, and combination shapes do not agree");
    const array b = astype(branch, float32);
    const array r = astype(residual, float32);
    const array fromBranch = multiply(expand_dims(astype(post, float32), -1), expand_dims(b, 1));
    // combination [items, M, M, 1] meets the streams as [items, 1, M, hidden], and summing axis 2
    // runs over the source streams. With M = 2, a row of 0.75 and 0.25 over stream values 4 and 8
    // gives 3 + 2 = 5.
    const array fromStreams = sum(multiply(expand_dims(astype(combination, float32), -1), expand_dims(r, 1)), 2);
    return astype(add(fromBranch, fromStreams), branch.dtype());
}

array headMix(const array& residual, const array& function, const array& scale, const array& base,
              std::int64_t multiplicity, DeepSeekV4PhaseAccounting* accounting, bool checkParameters, float epsilon,
              float normEpsilon) {
    using namespace tensor;
    if (multiplicity < 1 || !isFinitePositive(epsilon) || !isFinitePositive(normEpsilon))
        refuse("head multiplicity and epsilons must be finite and positive");
    if (residual.ndim() != 3 || residual.shape(1) != multiplicity)
        refuse("head residual must be [items, " + std::to_string(multiplicity) + ", hidden], got " +
               deepseekV4::shapeText(residual.shape()));
    const auto flat = checkedMultiply<std::int64_t>(multiplicity, residual.shape(2));
    // The head has a single scale and one base value per stream, unlike the three scales and
    // M·(M+2) base values of split.
    if (!flat || function.ndim() != 2 || function.shape(0) != multiplicity || function.shape(1) != *flat ||
        scale.ndim() != 1 || scale.shape(0) != 1 || base.ndim() != 1 || base.shape(0) != multiplicity)
        refuse("head function, scale, base, and residual shapes do not agree");
    if (checkParameters)
        measuredCheck(accounting, DeepSeekV4EvalSite::hyperConnectionHead,
                      [&] { requireFiniteHeadParameters(scale, function, base); });
    const array u = astype(residual, float32);
    const array x = reshape(u, {residual.shape(0), static_cast<int32_t>(*flat)});
    const array h = mixes(x, function, normEpsilon);
    const array pre =
        add(sigmoid(add(multiply(h, astype(scale, float32)), astype(base, float32))), array(epsilon, float32));
    // The same weighted sum as contract, but left in float32 instead of being cast back to the
    // residual's dtype.
    return sum(multiply(expand_dims(pre, -1), u), 1);
}

// The flag starts from the element count, so a scale without exactly three values is refused with
// the same message.
void requireFiniteScale(const array& scale) {
    const std::vector<float> values = deepseekV4::hostFloats(scale);
    bool finite = values.size() == 3;
    for (const float v : values) finite = finite && std::isfinite(v);
    if (!finite) refuse("scale contains a non-finite value");
}

// Copies all three arrays to the host, including the whole function matrix, so its cost grows with
// M·M·hidden.
void requireFiniteHeadParameters(const array& scale, const array& function, const array& base) {
    for (const array* a : {&scale, &function, &base})
        for (const float v : deepseekV4::hostFloats(*a))
            if (!std::isfinite(v)) refuse("head parameters contain a non-finite value");
}

}  // namespace corvane::DeepSeekV4HyperConnections
