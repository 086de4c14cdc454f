/*
 * Wraps the operators of a one-token decode step as named stages of a OneTokenStep. A stage
 * function flattens its arrays into one list, and its lambda reads them back in the same order,
 * rebuilds the weight structure around them and calls the operator. The outputs return as a flat
 * list too and are unpacked by position. The packing order, the reading order and the output order
 * therefore have to change together. Settings such as dtype, k or dilation are captured values
 * rather than inputs, and the stage names carry them.
 */
#include "qwen4/model/Qwen4DecodeStages.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::Qwen4DecodeStages {

namespace {

using tensor::array;

// Adds three arrays in the order packed, scales, biases, which StageInputs::affine relies on when
// it reads them back.
void appendAffine(std::vector<array>& inputs, const AffineWeights& weights) {
    inputs.insert(inputs.end(), {weights.packed(), weights.scales(), weights.biases()});
}

// A stage's inputs read front to back.
class StageInputs {
public:
    // Keeps a reference, so the reader must not outlive the list it reads.
    explicit StageInputs(const std::vector<array>& inputs) : inputs_(inputs) {}
    // Reading past the end throws std::out_of_range, so a stage that packs too few arrays fails at
    // once. Arrays left over at the end go unnoticed, and two swapped arrays are not detected
    // either.
    const array& next() { return inputs_.at(position_++); }
    // The next N arrays, in order.
    template <std::size_t N>
    std::array<array, N> take() {
        return take(std::make_index_sequence<N>{});
    }
    // [packed, scales, biases] in the layout of `like`.
    AffineWeights affine(const AffineWeights& like) {
        // Named locals fix the order, since C++ does not specify the order in which function
        // arguments are evaluated. The third read may stay in the call because it is the only one
        // there. Group size and bits are plain numbers, so they come from the captured weights
        // instead of the list.
        const array packed = next();
        const array scales = next();
        return AffineWeights(packed, scales, next(), like.groupSize(), like.bits());
    }

private:
    template <std::size_t... I>
    std::array<array, sizeof...(I)> take(std::index_sequence<I...>) {
        // Expands to one next() per index. A braced list is evaluated left to right, so element 0
        // is the first array read; the index itself is discarded.
        return {{(static_cast<void>(I), next())...}};
    }

    const std::vector<array>& inputs_;
    // Shared by next, take and affine, so these can be mixed freely and each carries on where the
    // last one stopped.
    std::size_t position_ = 0;
};

// Gives the part of the mix stage's name that tells the inject kinds apart, as they lead to
// different graphs.
const char* injectName(Qwen4GatedResidual::Inject::Kind kind) {
    switch (kind) {
        case Qwen4GatedResidual::Inject::Kind::separate:
            return "separate";
        case Qwen4GatedResidual::Inject::Kind::mergedIntoDown:
            return "merged";
        case Qwen4GatedResidual::Inject::Kind::none:
            break;
    }
    return "none";
}

}  // namespace

// Packs the streams, the norm weight and two affine weights, 1 + 1 + 3 + 3 = 8 arrays, or 11 with
// a separate inject matrix.
Qwen4GatedResidual::Output mix(OneTokenStep& step, const array& streams, const Qwen4GatedResidual::Weights& weights,
                               Qwen4NormWeightConvention convention, float eps) {
    using Inject = Qwen4GatedResidual::Inject;
    std::vector<array> inputs{streams, weights.normWeight};
    appendAffine(inputs, weights.down);
    appendAffine(inputs, weights.up);
    // Decided once and used for both packing and reading, so the two sides agree on whether the
    // three extra arrays are there.
    const bool separate = weights.inject.kind == Inject::Kind::separate && weights.inject.matrix.has_value();
    if (separate) appendAffine(inputs, *weights.inject.matrix);
    const auto fun = [&weights, convention, eps, separate](const std::vector<array>& in) {
        StageInputs read(in);
        const array h = read.next();
        const array norm = read.next();
        AffineWeights down = read.affine(weights.down);
        AffineWeights up = read.affine(weights.up);
        // Without a separate matrix no inject arrays were packed, so the inject is passed on as
        // given and nothing is read for it.
        Inject inject = separate ? Inject::separate(read.affine(*weights.inject.matrix)) : weights.inject;
        const Qwen4GatedResidual::Weights bound(norm, std::move(down), std::move(up), std::move(inject),
                                                weights.streams, weights.hidden);
        Qwen4GatedResidual::Output out = Qwen4GatedResidual::mix(h, bound, convention, eps);
        std::vector<array> outputs{out.mixed};
        // The optional inject has no place in a list of arrays, so its absence is shown by a list
        // of length one. The unpacking below tests that length.
        if (out.inject) outputs.push_back(*out.inject);
        return outputs;
    };
    // Kind and convention are built into the graph, so they belong in the name, as in
    // "qwen4.mix.separate.offset".
    const std::string name = std::string("qwen4.mix.") + injectName(weights.inject.kind) +
                             (convention == Qwen4NormWeightConvention::offsetOne ? ".offset" : ".folded");
    std::vector<array> out = step.stage(name, fun, inputs);
    Qwen4GatedResidual::Output result{out.at(0), std::nullopt};
    if (out.size() > 1) result.inject = out[1];
    return result;
}

array sharedExpert(OneTokenStep& step, const array& x, const Qwen4MoE::SharedExpert& shared) {
    std::vector<array> inputs{x};
    // This order, gate, up, down, expertGate, is the one the lambda reads back: 1 + 4 * 3 = 13
    // inputs. The list holds pointers, which avoids copying the weights into it.
    for (const AffineWeights* weights : {&shared.gate, &shared.up, &shared.down, &shared.expertGate}) {
        appendAffine(inputs, *weights);
    }
    const auto fun = [&shared](const std::vector<array>& in) {
        StageInputs read(in);
        const array row = read.next();
        // Braced: the inputs are read in the order written.
        const Qwen4MoE::SharedExpert bound{read.affine(shared.gate), read.affine(shared.up), read.affine(shared.down),
                                           read.affine(shared.expertGate)};
        return std::vector<array>{Qwen4MoE::sharedExpert(row, bound)};
    };
    return step.stage("qwen4.sharedExpert", fun, inputs).front();
}

// Gives the scores in their own dtype and again as float32.
RouterScores routerScores(OneTokenStep& step, const array& x, const array& routerWeight, std::int64_t k) {
    const auto fun = [k](const std::vector<array>& in) {
        const array scores = Qwen4Router::scores(in.at(0), in.at(1), k, Qwen4RouterArithmetic::softmaxThenTopK);
        // Float32 scores are their own values: one output then.
        if (scores.dtype() == tensor::float32) return std::vector<array>{tensor::contiguous(scores)};
        return std::vector<array>{scores, tensor::contiguous(tensor::astype(scores, tensor::float32))};
    };
    // k is captured, not passed as an input, so it goes into the name: k = 4 gives
    // "qwen4.router.4".
    std::vector<array> out = step.stage("qwen4.router." + std::to_string(k), fun, {x, routerWeight});
    // A single output means the scores were already float32, and the one array serves as both
    // fields.
    if (out.size() == 1) return RouterScores{out.front(), out.front()};
    return RouterScores{out.at(0), out.at(1)};
}

array feedForwardUpdate(OneTokenStep& step, const array& streams, const array& routedRows, const array& shared,
                        const array& inject, tensor::Dtype dtype) {
    const auto fun = [dtype](const std::vector<array>& in) {
        const array& rows = in.at(1);
        // The cast back to dtype comes before the addition, so the routed rows do not bring
        // float32 into the sum. For a float32 dtype there is nothing to convert.
        const array weighted = dtype == tensor::float32 ? rows : tensor::astype(rows, dtype);
        return std::vector<array>{Qwen4GatedResidual::update(in.at(0), tensor::add(weighted, in.at(2)), in.at(3))};
    };
    // The dtype decides whether the graph contains a cast, so it is part of the name.
    const std::string name = std::string("qwen4.feedForwardUpdate.") + std::string(tensor::dtype_name(dtype));
    return step.stage(name, fun, {streams, routedRows, shared, inject}).front();
}

// Packs 3 + 2 * 3 + 4 = 13 arrays. The three that change from token to token come first, then the
// two projections, then the norms and the convolution kernel.
PLEHalf ple(OneTokenStep& step, const array& streams, const array& tableRows, const array& convolution,
            const Qwen4PLE::Weights& weights, Qwen4NormWeightConvention convention, float eps) {
    std::vector<array> inputs{streams, tableRows, convolution};
    appendAffine(inputs, weights.keyProjection);
    appendAffine(inputs, weights.valueProjection);
    inputs.insert(inputs.end(), {weights.normKey, weights.normQuery, weights.normConv, weights.convolution});
    const auto fun = [&weights, convention, eps](const std::vector<array>& in) {
        StageInputs read(in);
        const auto [h, rows, carried] = read.take<3>();
        // Passed to delta as both input and output: it goes in as the carried convolution and is
        // read afterwards as the state after this position.
        std::optional<array> state = carried;
        AffineWeights key = read.affine(weights.keyProjection);
        AffineWeights value = read.affine(weights.valueProjection);
        const auto [normKey, normQuery, normConv, kernel] = read.take<4>();
        const Qwen4PLE::Weights bound(std::move(key), std::move(value), normKey, normQuery, normConv, kernel,
                                      weights.streams, weights.hidden, weights.dilation);
        // Starts empty and is dereferenced below, so delta has to fill it.
        std::optional<array> window;
        const array delta = Qwen4PLE::delta(h, tensor::astype(rows, h.dtype()), bound, convention, state, window, eps);
        return std::vector<array>{tensor::add(h, delta), tensor::contiguous(*state), *window};
    };
    // The dilation is a captured number, so it ends the name: "qwen4.ple.folded.2" for a dilation
    // of 2.
    const std::string name = std::string("qwen4.ple.") +
                             (convention == Qwen4NormWeightConvention::offsetOne ? "offset." : "folded.") +
                             std::to_string(weights.dilation);
    std::vector<array> out = step.stage(name, fun, inputs);
    return PLEHalf{out.at(0), out.at(1), out.at(2)};
}

// Packs 5 + 5 * 3 + 4 = 24 arrays. Both state arrays are inputs and their successors are outputs,
// so the state passes through the stage as data.
DeltaNetHalf gatedDeltaNet(OneTokenStep& step, const array& streams, const array& x, const array& inject,
                           const Qwen4GatedDeltaNet::State& state, const Qwen4GatedDeltaNet::Weights& weights,
                           const Qwen4GatedDeltaNet::Geometry& geometry) {
    std::vector<array> inputs{streams, x, inject, state.convInputs, state.recurrent};
    for (const AffineWeights* w :
         {&weights.inProjQKV, &weights.inProjZ, &weights.inProjB, &weights.inProjA, &weights.outProj}) {
        appendAffine(inputs, *w);
    }
    inputs.insert(inputs.end(), {weights.conv, weights.aLog, weights.dtBias, weights.normWeight});
    const auto fun = [&weights, &geometry](const std::vector<array>& in) {
        StageInputs read(in);
        const auto [h, row, gains, conv, recurrent] = read.take<5>();
        AffineWeights qkv = read.affine(weights.inProjQKV);
        AffineWeights z = read.affine(weights.inProjZ);
        AffineWeights b = read.affine(weights.inProjB);
        AffineWeights a = read.affine(weights.inProjA);
        AffineWeights out = read.affine(weights.outProj);
        const auto [kernel, aLog, dtBias, norm] = read.take<4>();
        const Qwen4GatedDeltaNet::Weights bound(std::move(qkv), std::move(z), std::move(b), std::move(a),
                                                std::move(out), kernel, aLog, dtBias, norm, geometry);
        // The position count given here is a constant 0, since the count is a plain number and not
        // an input of the stage. Inside the lambda, step names the result of forward, not the
        // OneTokenStep parameter.
        const Qwen4GatedDeltaNet::Output step =
            Qwen4GatedDeltaNet::forward(row, bound, geometry, Qwen4GatedDeltaNet::State{conv, recurrent, 0}, 0, 16);
        return std::vector<array>{Qwen4GatedResidual::update(h, step.output, gains), step.state.convInputs,
                                  step.state.recurrent};
    };
    std::vector<array> out = step.stage("qwen4.gatedDeltaNet", fun, inputs);
    // The count is advanced here, outside the stage: a state at position 7 comes back at 8.
    return DeltaNetHalf{out.at(0), Qwen4GatedDeltaNet::State{out.at(1), out.at(2), state.positions + 1}};
}

// The cosines and sines are inputs, so the position reaches the stage as data and its name needs
// no position. With four affine weights and three norms that makes 3 + 12 + 3 = 18 arrays.
Qwen4SparseAttention::OneTokenProjection sparseAttentionProjection(OneTokenStep& step, const array& x,
                                                                   const array& cosines, const array& sines,
                                                                   const Qwen4SparseAttentionGeometry& geometry,
                                                                   const Qwen4SparseAttentionWeights& weights) {
    std::vector<array> inputs{x, cosines, sines};
    for (const AffineWeights* w : {&weights.queryAndGate, &weights.key, &weights.value, &weights.indexerProjection}) {
        appendAffine(inputs, *w);
    }
    inputs.insert(inputs.end(), {weights.queryNorm, weights.keyNorm, weights.indexerQueryNorm});
    const auto fun = [&weights, &geometry](const std::vector<array>& in) {
        StageInputs read(in);
        const array row = read.next();
        const array cos = read.next();
        const array sin = read.next();
        // Only the arrays read here are the stage's inputs; the rest of the copy is never read.
        Qwen4SparseAttentionWeights bound = weights;
        // Separate statements keep the reads in the packing order; the three norms follow the four
        // projections.
        bound.queryAndGate = read.affine(weights.queryAndGate);
        bound.key = read.affine(weights.key);
        bound.value = read.affine(weights.value);
        bound.indexerProjection = read.affine(weights.indexerProjection);
        bound.queryNorm = read.next();
        bound.keyNorm = read.next();
        bound.indexerQueryNorm = read.next();
        const Qwen4SparseAttention::OneTokenProjection p =
            Qwen4SparseAttention::projectOneToken(row, cos, sin, geometry, bound);
        // The order of these six outputs must match the fields filled by index when the projection
        // is rebuilt below.
        return std::vector<array>{p.queries, p.gate, p.keys, p.values, p.indexQueries, p.rawKeys};
    };
    std::vector<array> out = step.stage("qwen4.sparseAttention.projection", fun, inputs);
    return Qwen4SparseAttention::OneTokenProjection{out.at(0), out.at(1), out.at(2), out.at(3), out.at(4), out.at(5)};
}

// Packs four arrays and the output projection, seven in all. The lambda turns the attended rows
// into the gated branch and adds it to the streams through the residual update.
array sparseAttentionUpdate(OneTokenStep& step, const array& streams, const array& attended, const array& gate,
                            const array& inject, tensor::Dtype dtype, const AffineWeights& output) {
    std::vector<array> inputs{streams, attended, gate, inject};
    appendAffine(inputs, output);
    const auto fun = [&output, dtype](const std::vector<array>& in) {
        StageInputs read(in);
        const auto [h, rows, gating, gains] = read.take<4>();
        const AffineWeights projection = read.affine(output);
        const array branch = Qwen4SparseAttention::gatedOutput(rows, gating, dtype, projection);
        return std::vector<array>{Qwen4GatedResidual::update(h, branch, gains)};
    };
    // gatedOutput works with the captured dtype, so the name carries it.
    const std::string name = std::string("qwen4.sparseAttention.update.") + std::string(tensor::dtype_name(dtype));
    return step.stage(name, fun, inputs).front();
}

}  // namespace corvane::Qwen4DecodeStages
