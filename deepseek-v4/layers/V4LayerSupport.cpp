/*
 * Each function here writes its arithmetic once, as a callable from a list of input arrays to a
 * list of outputs, then either calls it directly or hands it to the one-token step as a named
 * stage. Both routes run the same callable, so a change to the arithmetic reaches both. The order
 * of the input list must match the indices used inside.
 */
#include "deepseek-v4/layers/V4LayerSupport.hpp"

#include "array-bridge/operators/QwenNorm.hpp"

namespace corvane::v4layers {

using tensor::array;

NormedPreMix normedPreMix(const array& residual, const array& function, const array& scale, const array& base,
                          const array& norm, std::int64_t multiplicity, std::int64_t iterations, float epsilon,
                          float normEpsilon, DeepSeekV4PhaseAccounting* accounting, bool validateFiniteness,
                          const DeepSeekV4LayerCompute& compute) {
    OneTokenStep* const step = compute.step;
    // Copies the scalars and the splits, so only arrays travel through the input list.
    const auto of = [=, splits = compute.splits](const std::vector<array>& in, DeepSeekV4PhaseAccounting* booked,
                                                 bool validate) -> std::vector<array> {
        const PreMix premix = DeepSeekV4HyperConnections::prepare(in[0], in[1], in[2], in[3], multiplicity, iterations,
                                                                  booked, validate, epsilon, normEpsilon, splits);
        // This order is what the indices of the final unpacking rely on: input, pre, post,
        // combination, normed.
        return {premix.input, premix.split.pre, premix.split.post, premix.split.combination,
                QwenNorm::rmsNorm(premix.input, in[4], normEpsilon)};
    };
    const std::vector<array> inputs{residual, function, scale, base, norm};
    // Rank is tested before the extent is read. A finiteness sweep forces the direct call, and
    // only that call books to `accounting`; the stage passes null.
    const bool planned = step != nullptr && residual.ndim() == 3 && residual.shape(0) == 1 && !validateFiniteness;
    const std::vector<array> out =
        planned ? step->stage(
                      "v4.attn.premix", [&of](const std::vector<array>& in) { return of(in, nullptr, false); }, inputs)
                : of(inputs, accounting, validateFiniteness);
    return NormedPreMix{PreMix{out[0], DeepSeekV4HyperConnections::Split{out[1], out[2], out[3]}}, out[4]};
}

array mergedAttention(const array& branch, const array& residual, const DeepSeekV4HyperConnections::Split& split,
                      OneTokenStep* step) {
    const auto merged = [](const std::vector<array>& in) -> std::vector<array> {
        return {DeepSeekV4HyperConnections::merge(in[0], in[1], in[2], in[3])};
    };
    const std::vector<array> inputs{branch, residual, split.post, split.combination};
    // A residual of [1, m, H] qualifies; [2, m, H] is merged directly.
    const bool planned = step != nullptr && residual.ndim() == 3 && residual.shape(0) == 1;
    return (planned ? step->stage("v4.attn.merge", merged, inputs) : merged(inputs)).front();
}

array normedRow(const array& x, const array& norm, float epsilon, bool validateFiniteness, OneTokenStep* step) {
    const auto normed = [epsilon](const std::vector<array>& in) {
        return std::vector<array>{QwenNorm::rmsNorm(in[0], in[1], epsilon)};
    };
    // Here a row is rank 2, [1, H], not the rank 3 of a residual.
    const bool planned = step != nullptr && !validateFiniteness && x.ndim() == 2 && x.shape(0) == 1;
    return (planned ? step->stage("v4.attn.row-norm", normed, {x, norm}) : normed({x, norm})).front();
}

}  // namespace corvane::v4layers
