/*
 * Checks the inputs of a hyper-connection split and computes its three outputs: sigmoid weights
 * for pre and post, and a matrix balanced by alternating column and row normalisation. Control
 * enters at split, which refuses bad numbers and shapes, optionally has the scale read back, and
 * then runs either the compiled subgraph or sinkhorn on the same inputs. sinkhorn checks nothing
 * itself, so a direct caller must keep the shape rules that split enforces.
 */
#include "experts/deepseek-math/DeepSeekV4HyperConnectionSplit.hpp"

#include <cmath>
#include <string>

#include "array-bridge/text/BridgeText.hpp"
#include "experts/accounting/DeepSeekPhaseCharges.hpp"
#include "experts/deepseek-math/DeepSeekV4Compile.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV4HyperConnections {

namespace {

using tensor::array;
using Phase = DeepSeekV4PhaseAccounting::Phase;

[[noreturn]] void refuse(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::HyperConnection{std::move(message)});
}

// The width covers M pre values, M post values and M·M combination values: M = 4 gives 4 + 4 + 16
// = 24, which is 4·6.
std::int64_t mixedWidth(std::int64_t m) {
    const auto width = checkedMultiply<std::int64_t>(m, m + 2);
    if (!width || m + 2 < m) refuse("mixed width overflows Int");
    return *width;
}

}  // namespace

void measuredFinitenessCheck(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4EvalSite site,
                             const std::function<void()>& check) {
    if (accounting == nullptr) {
        check();
        return;
    }
    // Declared before the GPU wait charge, so it is destroyed after it: the wait is already booked
    // when this outer charge closes, on a throw as well as on a normal return.
    const deepseekV4::ExclusiveCharge charge(accounting, Phase::finitenessSweep);
    if (accounting->evalCensus() && accounting->evalCensus()->isEnabled()) {
        // Recorded before the check runs, so a check that throws is still counted.
        accounting->recordEvaluation(site);
        accounting->recordEvaluation(DeepSeekV4EvalSite::finitenessSweep);
    }
    const deepseekV4::PlainCharge wait(accounting, Phase::gpuWait);
    check();
}

std::vector<array> sinkhorn(const array& mixes, const array& scale, const array& base, std::int64_t multiplicity,
                            std::int64_t iterations, float epsilon) {
    using namespace tensor;
    const int m = static_cast<int>(multiplicity);
    const array mixes32 = astype(mixes, float32);
    const array base32 = astype(base, float32);
    const array s = astype(scale, float32);
    // The boundaries are M and 2M: with M = 4, columns 0-3 feed pre, 4-7 feed post and 8-23 feed
    // the combination. The base is cut the same way, so each part meets its own offsets.
    const auto parts = split(mixes32, Shape{m, 2 * m}, -1);
    const auto baseParts = split(base32, Shape{m, 2 * m}, -1);
    const auto scalar = [&](int i) { return slice(s, {i}, {i + 1}); };
    const array eps(epsilon, float32);
    // A zero sum gives pre = 0.5 + epsilon, and the doubled sigmoid below gives post = 1.
    const array pre = add(sigmoid(add(multiply(parts[0], scalar(0)), baseParts[0])), eps);
    const array post = multiply(array(2.0f, float32), sigmoid(add(multiply(parts[1], scalar(1)), baseParts[1])));
    array c = reshape(add(multiply(parts[2], scalar(2)), baseParts[2]), {mixes.shape(0), m, m});
    // The softmax makes each row sum to 1; the added epsilon keeps entries above zero even where
    // it underflows.
    c = add(softmax(c, -1, true), eps);
    c = divide(c, add(sum(c, -2, true), eps));
    // The column pass above is the first iteration, so the loop starts at 1: three iterations run
    // column, row, column, row, column. Ending on columns leaves their sums closest to 1, while
    // row sums are only approached.
    for (std::int64_t round = 1; round < iterations; ++round) {
        c = divide(c, add(sum(c, -1, true), eps));
        c = divide(c, add(sum(c, -2, true), eps));
    }
    return {pre, post, c};
}

Split split(const array& mixes, const array& scale, const array& base, std::int64_t multiplicity,
            std::int64_t iterations, DeepSeekV4PhaseAccounting* accounting, bool checkScale, bool compiled,
            float epsilon) {
    // The finiteness test is needed beside the comparison because NaN <= 0 is false.
    if (multiplicity < 1 || iterations < 1 || !std::isfinite(epsilon) || epsilon <= 0)
        refuse("multiplicity, iterations, and epsilon must be positive");
    const std::int64_t width = mixedWidth(multiplicity);
    if (mixes.ndim() != 2 || mixes.shape(1) != width)
        refuse("mixes must be [items, " + std::to_string(width) + "], got " + BridgeText::shape(mixes.shape()));
    if (scale.ndim() != 1 || scale.shape(0) != 3) refuse("scale must be [3], got " + BridgeText::shape(scale.shape()));
    if (base.ndim() != 1 || base.shape(0) != width)
        refuse("base must be [" + std::to_string(width) + "], got " + BridgeText::shape(base.shape()));
    if (checkScale)
        measuredFinitenessCheck(accounting, DeepSeekV4EvalSite::hyperConnectionSplit,
                                [&] { requireFiniteScale(tensor::astype(scale, tensor::float32)); });
    if (!checkedMultiply<std::int64_t>(2, multiplicity)) refuse("split boundary overflows Int");
    std::vector<array> results;
    if (compiled)
        results = DeepSeekV4CompiledSubgraphs::sinkhorn(multiplicity, iterations, epsilon)({mixes, scale, base});
    else
        results = sinkhorn(mixes, scale, base, multiplicity, iterations, epsilon);
    // Both branches must return pre, post, combination in this order.
    return Split{results[0], results[1], results[2]};
}

void requireFiniteScale(const array& scale) {
    // The values are read below through a plain pointer, so a strided view must first be made
    // contiguous and evaluated.
    array dense = tensor::contiguous(tensor::astype(scale, tensor::float32));
    tensor::eval(dense);
    bool finite = dense.size() == 3;
    const float* values = dense.data<float>();
    for (std::size_t i = 0; i < dense.size(); ++i) finite = finite && std::isfinite(values[i]);
    if (!finite) refuse("scale contains a non-finite value");
}

}  // namespace corvane::DeepSeekV4HyperConnections
