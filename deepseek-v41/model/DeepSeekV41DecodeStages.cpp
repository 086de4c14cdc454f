/*
 * Each of the three functions packs its arrays into a vector, hands it to the step with a function
 * that reads them back in the same order, and names the outputs by position. The results chain:
 * the attention mix supplies the coefficients with which the head expands the attention output,
 * and the head supplies the stream, coefficients and shared expert output that the tail combines
 * with the routed sum. The caller therefore runs attention between the first two and the routed
 * experts between the last two.
 */
#include "deepseek-v41/model/DeepSeekV41DecodeStages.hpp"

#include <string>

#include "deepseek-v41/operators/DeepSeekV41HyperConnections.hpp"
#include "deepseek-v41/operators/DeepSeekV41RMSNorm.hpp"
#include "deepseek-v41/operators/DeepSeekV41Router.hpp"
#include "deepseek-v41/operators/DeepSeekV41SharedExpert.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/quantized/QuantizedOps.hpp"

namespace corvane::DeepSeekV41DecodeStages {

namespace {

using tensor::array;
namespace hc = DeepSeekV41HyperConnections;

// A stage's inputs read front to back.
class StageInputs {
public:
    // Keeps a reference to the vector, so a reader must not outlive the stage call that received
    // it.
    explicit StageInputs(const std::vector<array>& inputs) : inputs_(inputs) {}
    // Each call moves on by one, so the order of the calls is the binding. Reading past the end
    // throws through at(), but inputs left unread go unnoticed.
    const array& next() { return inputs_.at(position_++); }

private:
    const std::vector<array>& inputs_;
    std::size_t position_ = 0;
};

// A block-FP8 product over its stored arrays: the weight codes as words and the expanded scales
// (as BlockFP8Weights::matmul makes it).
array blockFP8Product(const array& x, const array& packed, const array& scales) {
    return tensor::quantized_matmul(x, packed, scales, std::nullopt, true, 32, 8, "mxfp8");
}

// The mixing coefficients at one point. The stage never checks the scale (a check evaluates): the
// planned path runs only where finiteness is not validated.
hc::Coefficients mixAt(const array& stream, const array& function, const array& scale, const array& base,
                       const DeepSeekV41DenseBlock::HyperGeometry& geometry, CompiledSinkhornCache* compiled) {
    // The null stands where the ordinary block passes its phase accounting, so a stage charges
    // nothing to it.
    return hc::coefficients(stream, function, scale, base, geometry.multiplicity, geometry.sinkhornIterations, nullptr,
                            false, geometry.epsilon, geometry.normEpsilon, compiled);
}

}  // namespace

AttentionMix attentionMix(OneTokenStep& step, const array& stream, const array& preMix,
                          const DeepSeekV41DenseBlock::HyperWeights& weights,
                          const DeepSeekV41DenseBlock::HyperGeometry& geometry, CompiledSinkhornCache* compiled) {
    // This order must match the reads below one for one: the sixth entry, attentionNorm, is the
    // sixth next(). Swapping two entries would bind the wrong arrays without any error at the
    // reads.
    const std::vector<array> inputs{stream,
                                    preMix,
                                    weights.attentionFunction,
                                    weights.attentionScale,
                                    weights.attentionBase,
                                    weights.attentionNorm};
    // Captures only settings and the cache pointer. A recorded stage is replayed for later tokens,
    // so an array captured here would stay at its first value instead of following the inputs; the
    // cache must live as long as the stage can run.
    const auto fun = [geometry, compiled](const std::vector<array>& stage) {
        StageInputs read(stage);
        const array s = read.next();
        const array previous = read.next();
        const array function = read.next();
        const array scale = read.next();
        const array base = read.next();
        const array norm = read.next();
        const hc::Coefficients at = mixAt(s, function, scale, base, geometry, compiled);
        // Contracts with the pre-mix of the previous point, not with at.pre, which is passed on
        // for the feed-forward point.
        const array input = DeepSeekV41RMSNorm::apply(hc::contract(s, previous), norm, geometry.normEpsilon);
        return std::vector<array>{input, at.pre, at.post, at.combination};
    };
    const std::vector<array> out = step.stage("v41.attention.mix", fun, inputs);
    return AttentionMix{out[0], out[1], out[2], out[3]};
}

FeedForwardHead feedForwardHead(OneTokenStep& step, const array& attention, const array& stream,
                                const AttentionMix& mix, const DeepSeekV41BlockWeights& weights,
                                const DeepSeekV41DenseBlock::HyperGeometry& geometry, CompiledSinkhornCache* compiled,
                                DeepSeekV41ExpertActivation activation, float swiGLULimit) {
    const DeepSeekV41DenseBlock::HyperWeights& hyper = weights.hyper;
    // Sixteen inputs in read order: the attention result and its mix, the feed-forward mixing
    // weights, the router gate, then packed codes and scales for each shared matrix. Gate, down
    // and up are read below as w1, w2 and w3.
    const std::vector<array> inputs{attention,
                                    stream,
                                    mix.pre,
                                    mix.post,
                                    mix.combination,
                                    hyper.feedForwardFunction,
                                    hyper.feedForwardScale,
                                    hyper.feedForwardBase,
                                    hyper.feedForwardNorm,
                                    weights.gateWeight,
                                    weights.sharedGate.packed(),
                                    weights.sharedGate.expandedScales(),
                                    weights.sharedDown.packed(),
                                    weights.sharedDown.expandedScales(),
                                    weights.sharedUp.packed(),
                                    weights.sharedUp.expandedScales()};
    const auto fun = [geometry, compiled, activation, swiGLULimit](const std::vector<array>& stage) {
        StageInputs read(stage);
        const array out = read.next();
        const array s = read.next();
        const array pre = read.next();
        const array post = read.next();
        const array combination = read.next();
        const array function = read.next();
        const array scale = read.next();
        const array base = read.next();
        const array norm = read.next();
        const array gate = read.next();
        // Declarators in one declaration are initialised left to right, so the packed codes are
        // read before their scales, as they were packed.
        const array w1 = read.next(), w1Scales = read.next();
        const array w2 = read.next(), w2Scales = read.next();
        const array w3 = read.next(), w3Scales = read.next();
        // Closes the attention point first, with that point's post and combination; the new
        // coefficients must come from s1, not from the stream that entered.
        const array s1 = hc::expand(out, s, post, combination);
        const hc::Coefficients at = mixAt(s1, function, scale, base, geometry, compiled);
        const array x = DeepSeekV41RMSNorm::apply(hc::contract(s1, pre), norm, geometry.normEpsilon);
        // The router scores the normed input x itself, not the round-tripped copy made for the
        // experts.
        const array logits = DeepSeekV41Router::validateInputs(x, gate, DeepSeekV41Router::defaultTemperature);
        const array expertInput =
            tensor::astype(DeepSeekV41ExpertActivations::apply(x, false, nullptr, activation), tensor::float32);
        // The returned function holds its own copies of the two arrays, so it does not depend on
        // the parameters still existing.
        const auto product = [](const array& packed, const array& scales) {
            return [packed, scales](const array& in) { return blockFP8Product(in, packed, scales); };
        };
        // Starts from x rather than expertInput; the activation setting is passed along instead.
        const array shared = DeepSeekV41SharedExpert::swiGLU(x, product(w1, w1Scales), product(w2, w2Scales),
                                                             product(w3, w3Scales), activation, false, swiGLULimit);
        return std::vector<array>{s1, at.pre, at.post, at.combination, x, logits, expertInput, shared};
    };
    const std::vector<array> out = step.stage("v41.feed-forward.head", fun, inputs);
    return FeedForwardHead{out[0], out[1], out[2], out[3], out[4], out[5], out[6], out[7]};
}

// Takes every head field it needs except pre, which has no part in the expansion and is left for
// the caller as the next pre-mix.
array feedForwardTail(OneTokenStep& step, const array& routed, const FeedForwardHead& head) {
    const std::vector<array> inputs{routed, head.shared, head.input, head.stream, head.post, head.combination};
    const auto fun = [](const std::vector<array>& stage) {
        StageInputs read(stage);
        const array sum = read.next();
        const array shared = read.next();
        const array x = read.next();
        const array s = read.next();
        const array post = read.next();
        const array combination = read.next();
        // Both terms are added as float32 and cast once afterwards, so a narrower stream type
        // rounds the sum a single time rather than each term.
        const array y = tensor::astype(tensor::add(sum, shared), x.dtype());
        // Expands into the stream the head returned, which already contains the attention output;
        // the stream that entered the block would lose it.
        return std::vector<array>{hc::expand(y, s, post, combination)};
    };
    return step.stage("v41.feed-forward.tail", fun, inputs).front();
}

}  // namespace corvane::DeepSeekV41DecodeStages
