/*
 * Builds the halves of a K3 layer as named stages of a OneTokenStep. Each function packs its
 * arrays into a flat input list, and the stage function unpacks them through a Reader in the same
 * order, so both orders must change together. The attention half (kdaHalf, or mlaHead and then
 * mlaTail) mixes completed blocks into its input, closes a block at a boundary layer and otherwise
 * adds its output to the partial sum. The feed-forward half (denseHalf, or moeHead and then
 * moeTail) mixes again and adds its output to the joined row.
 */
#include "kimi-k3/forward/K3DecodeStages.hpp"

#include <string>

#include "array-bridge/operators/QwenNorm.hpp"
#include "kimi-k3/forward/K3AttnRes.hpp"
#include "kimi-k3/model/K3Projection.hpp"
#include "kimi-k3/operators/K3MLP.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::K3DecodeStages {

namespace {

using tensor::array;

// A stage's inputs read front to back.
class Reader {
public:
    explicit Reader(const std::vector<array>& inputs) : inputs_(inputs) {}
    const array& next() { return inputs_.at(position_++); }
    // An absent input must not advance the position, or each later array would be taken for its
    // neighbour.
    std::optional<array> nextIf(bool present) { return present ? std::optional<array>(next()) : std::nullopt; }
    // A projection given as [W] (dense) or [packed, scales] (MXFP4).
    K3Projection projection(bool quantized) {
        if (!quantized) return K3Projection::dense(next());
        // Read in a statement of its own because the evaluation order of function arguments is
        // unspecified; two next() calls in one argument list could swap packed and scales.
        const array packed = next();
        return K3Projection::mxfp4(MXFP4Weights(packed, next()));
    }

private:
    const std::vector<array>& inputs_;
    std::size_t position_ = 0;
};

// Adds one array for a dense projection and two for MXFP4, so the stage must read it back with
// projection() and the same isQuantized() flag.
void append(std::vector<array>& inputs, const K3Projection& projection) {
    for (const array& a : projection.arrays()) inputs.push_back(a);
}

// The mix in front of a half when blocks are there (the current row alone otherwise).
array mixed(const array& current, const std::optional<array>& blocks, const array& score, float eps) {
    return K3AttnRes::mix(current, blocks, score, eps).mixed;
}

}  // namespace

// in.hidden is the partial sum of the open block. The returned state has the form that previous
// takes, and weights.kda must be present.
KDAHalf kdaHalf(OneTokenStep& step, std::int64_t layer, const Residual& in, const TinyK3AttentionWeights& weights,
                const std::optional<K3KDA::State>& previous, const TinyK3Config& config) {
    const bool hasBlocks = in.blocks.has_value();
    // Blocks with N = 0 still travel as an input, but there is nothing to mix with and the row is
    // used as it is.
    const bool mixes = hasBlocks && in.blocks->shape(1) >= 1;
    // A block size of 0 means no boundaries and also keeps the modulo from dividing by zero. With
    // size 4, layers 0, 4 and 8 are boundaries.
    const bool boundary = config.attnResBlockSize != 0 && layer % config.attnResBlockSize == 0;
    const bool carried = previous.has_value();
    std::vector<array> inputs{in.hidden};
    if (hasBlocks) inputs.push_back(*in.blocks);
    inputs.push_back(weights.inputLayerNorm);
    inputs.push_back(weights.selfAttentionResScore);
    for (const array& a : weights.kda->arrays()) inputs.push_back(a);
    for (const array& rows : K3KDA::convolutionRowsOf(*weights.kda)) inputs.push_back(rows);
    if (carried) inputs.insert(inputs.end(), {previous->convQ, previous->convK, previous->convV, previous->recurrent});

    const std::int64_t heads = config.kdaNumHeads;
    const std::int64_t headDim = config.kdaHeadDim;
    const std::optional<float> lowerBound = config.kdaGateLowerBound;
    const float eps = config.rmsNormEps;
    const auto fun = [=](const std::vector<array>& stage) {
        Reader read(stage);
        std::optional<array> partial = read.next();
        std::optional<array> blocks = read.nextIf(hasBlocks);
        const array inputNorm = read.next();
        const array score = read.next();
        // Braces evaluate their elements left to right, so these reads follow the input order: 14
        // arrays from arrays(), then the three convolution rows.
        K3KDA::Weights w{read.next(), read.next(), read.next(), read.next(), read.next(),
                         read.next(), read.next(), read.next(), read.next(), read.next(),
                         read.next(), read.next(), read.next(), read.next(), {read.next(), read.next(), read.next()}};
        std::optional<K3KDA::State> state;
        if (carried) state = K3KDA::State{read.next(), read.next(), read.next(), read.next()};
        // The mix comes before the block is closed; closing first would count the partial sum
        // twice, as a block and as the current row.
        array hidden = mixes ? mixed(*partial, blocks, score, eps) : *partial;
        if (boundary) {
            const array closed = tensor::expand_dims(*partial, 1);
            // N blocks become N + 1 along axis 1, the newest last. Resetting partial then makes
            // the attention output start the next block's sum instead of adding to the closed one.
            blocks = blocks ? tensor::concatenate({*blocks, closed}, 1) : closed;
            partial.reset();
        }
        const array x = QwenNorm::rmsNorm(hidden, inputNorm, eps);
        const K3KDA::Result result = K3KDA::forward(x, w, heads, headDim, lowerBound, state, eps, false);
        std::vector<array> out{partial ? tensor::add(*partial, result.output) : result.output};
        if (boundary) out.push_back(*blocks);
        out.insert(out.end(), {result.state.convQ, result.state.convK, result.state.convV, result.state.recurrent});
        return out;
    };
    const std::string name = std::string("k3.kda") + (mixes ? ".mix" : "") + (boundary ? ".boundary" : "");
    const std::vector<array> out = step.stage(name, fun, inputs);
    std::size_t next = 0;
    // out[0] only fills the state until its real arrays are read. They begin at index 1, or at 2
    // when a boundary puts the blocks before them.
    KDAHalf half{out[next++], in.blocks, K3KDA::State{out[0], out[0], out[0], out[0]}};
    if (boundary) half.blocks = out[next++];
    half.state = K3KDA::State{out[next], out[next + 1], out[next + 2], out[next + 3]};
    return half;
}

// Runs the MLA half up to the attention itself and returns the normalised input, the absorbed
// queries, the latents and the shared key. The attended latents come from the caller, who passes
// them to mlaTail together with this head. weights.mla must be present.
MLAHead mlaHead(OneTokenStep& step, std::int64_t layer, const Residual& in, const TinyK3AttentionWeights& weights,
                const TinyK3Config& config) {
    const bool hasBlocks = in.blocks.has_value();
    const bool mixes = hasBlocks && in.blocks->shape(1) >= 1;
    const bool boundary = config.attnResBlockSize != 0 && layer % config.attnResBlockSize == 0;
    const K3MLA::Weights& mla = *weights.mla;
    std::vector<array> inputs{in.hidden};
    if (hasBlocks) inputs.push_back(*in.blocks);
    inputs.insert(inputs.end(), {weights.inputLayerNorm, weights.selfAttentionResScore, mla.qAProj, mla.qALayerNorm,
                                 mla.qBProj, mla.kvAProjWithMQA, mla.kvALayerNorm, mla.kvBProj});
    // Called only while the stage is recorded, within this call.
    const TinyK3Config& settings = config;
    const auto fun = [&settings, hasBlocks, mixes, boundary](const std::vector<array>& stage) {
        Reader read(stage);
        std::optional<array> partial = read.next();
        std::optional<array> blocks = read.nextIf(hasBlocks);
        const array inputNorm = read.next();
        const array score = read.next();
        const array qA = read.next();
        const array qANorm = read.next();
        const array qB = read.next();
        const array kvA = read.next();
        const array kvANorm = read.next();
        const array kvB = read.next();
        // The projections read the first five; the record's other fields are not read.
        const K3MLA::Weights w{qA, qANorm, qB, kvA, kvANorm, kvANorm, kvANorm, kvANorm};
        const float eps = settings.rmsNormEps;
        const array hidden = mixes ? mixed(*partial, blocks, score, eps) : *partial;
        if (boundary) {
            const array closed = tensor::expand_dims(*partial, 1);
            blocks = blocks ? tensor::concatenate({*blocks, closed}, 1) : closed;
            partial.reset();
        }
        const array x = QwenNorm::rmsNorm(hidden, inputNorm, eps);
        const K3MLA::Projections p = K3MLA::project(x, w, settings);
        std::vector<array> out{x, K3MLA::absorbedQueries(p, kvB, settings), p.kvLoraNorm, p.sharedKey};
        // Just one of the two is added, because partial is empty exactly at a boundary. out
        // therefore has five arrays either way, the last being the partial sum or the extended
        // blocks.
        if (partial) out.push_back(*partial);
        if (boundary) out.push_back(*blocks);
        return out;
    };
    const std::string name = std::string("k3.mla.head") + (mixes ? ".mix" : "") + (boundary ? ".boundary" : "");
    const std::vector<array> out = step.stage(name, fun, inputs);
    MLAHead head{std::nullopt, out[0], out[1], out[2], out[3], in.blocks};
    std::size_t next = 4;
    if (!boundary) head.partial = out[next++];
    if (boundary) head.blocks = out[next++];
    return head;
}

// kvBProj is used a second time here: mlaHead passes it to absorbedQueries, and this stage turns
// the attended latents into values with it.
array mlaTail(OneTokenStep& step, const MLAHead& head, const array& attendedLatents,
              const TinyK3AttentionWeights& weights, const TinyK3Config& config) {
    const bool joins = head.partial.has_value();
    const K3MLA::Weights& mla = *weights.mla;
    std::vector<array> inputs{head.x, attendedLatents, mla.kvBProj, mla.gProj, mla.oProj};
    // Last in the list, so that leaving it out at a boundary shifts no other input.
    if (joins) inputs.push_back(*head.partial);
    const TinyK3Config& settings = config;
    const auto fun = [&settings, joins](const std::vector<array>& stage) {
        Reader read(stage);
        const array x = read.next();
        const array latents = read.next();
        const array values = K3MLA::latentValues(latents, read.next(), settings);
        const array gProj = read.next();
        const array oProj = read.next();
        // The output projection reads gProj and oProj; the record's other fields are not read.
        const K3MLA::Weights w{gProj, gProj, gProj, gProj, gProj, gProj, gProj, oProj};
        const array o = K3MLA::output(x, values, w, settings);
        return std::vector<array>{joins ? tensor::add(read.next(), o) : o};
    };
    return step.stage(joins ? "k3.mla.tail.join" : "k3.mla.tail", fun, inputs).front();
}

// Stops before the routed experts: it returns the gate scores, the down-projected input and the
// shared MLP's output, which moeTail takes as shared. weights.moe must be present.
MoEHead moeHead(OneTokenStep& step, const array& joined, const std::optional<array>& blocks,
                const TinyK3FeedForwardWeights& weights, const TinyK3Config& config) {
    const K3MoE::Weights& moe = *weights.moe;
    const bool hasBlocks = blocks.has_value();
    const bool downQuantized = moe.routedDownProj.isQuantized();
    const bool gateQuantized = moe.shared.gateProj.isQuantized();
    const bool upQuantized = moe.shared.upProj.isQuantized();
    const bool sharedDownQuantized = moe.shared.downProj.isQuantized();
    std::vector<array> inputs{joined};
    if (hasBlocks) inputs.push_back(*blocks);
    inputs.insert(inputs.end(),
                  {weights.mlpResScore, weights.postAttentionLayerNorm, moe.gateWeight, moe.correctionBias});
    // Each projection takes one or two places, so its flag must reach the stage. With blocks there
    // are 6 + 8 = 14 inputs if all four are quantized and 6 + 4 = 10 if all are dense.
    append(inputs, moe.routedDownProj);
    append(inputs, moe.shared.gateProj);
    append(inputs, moe.shared.upProj);
    append(inputs, moe.shared.downProj);

    // Called only while the stage is recorded, within this call.
    const TinyK3Config& settings = config;
    const auto fun = [&settings, hasBlocks, downQuantized, gateQuantized, upQuantized,
                      sharedDownQuantized](const std::vector<array>& stage) {
        using namespace tensor;
        Reader read(stage);
        const array current = read.next();
        const std::optional<array> completed = read.nextIf(hasBlocks);
        const array score = read.next();
        const array norm = read.next();
        const array gateWeight = read.next();
        const array bias = read.next();
        const K3Projection down = read.projection(downQuantized);
        const K3MLP::QuantizedWeights shared{read.projection(gateQuantized), read.projection(upQuantized),
                                             read.projection(sharedDownQuantized)};
        // Without blocks the mix gives the current row weight 1, so no separate branch is needed
        // here.
        const array y =
            QwenNorm::rmsNorm(mixed(current, completed, score, settings.rmsNormEps), norm, settings.rmsNormEps);
        const array logits = K3Projection::linear(astype(y, float32), astype(gateWeight, float32));
        const array scores = sigmoid(logits);
        // The bias shifts only the scores for choosing: a score of 0.5 with a bias of 0.1 gives
        // 0.6 here, while scores keeps 0.5.
        const array scoresForChoice = add(scores, astype(bias, float32));
        return std::vector<array>{logits, scores, scoresForChoice, down.apply(y),
                                  K3MLP::quantized(y, shared, settings)};
    };
    const std::string name = std::string("k3.moe.head") + (hasBlocks ? ".mix" : "");
    const std::vector<array> out = step.stage(name, fun, inputs);
    return MoEHead{out[0], out[1], out[2], out[3], out[4]};
}

array moeTail(OneTokenStep& step, const array& joined, const array& weighted, const array& shared,
              const TinyK3FeedForwardWeights& weights, const TinyK3Config& config) {
    const K3MoE::Weights& moe = *weights.moe;
    const bool upQuantized = moe.routedUpProj.isQuantized();
    std::vector<array> inputs{joined, weighted, shared, moe.routedNorm};
    append(inputs, moe.routedUpProj);
    const bool useNorm = config.latentMoEUseNorm;
    const float eps = config.rmsNormEps;
    const auto fun = [=](const std::vector<array>& stage) {
        Reader read(stage);
        const array current = read.next();
        const array sum = read.next();
        const array sharedOutput = read.next();
        // Read even when useNorm is false, since it is always among the inputs and skipping it
        // would hand routedNorm to the up projection.
        const array routedNorm = read.next();
        const K3Projection up = read.projection(upQuantized);
        const array normed = useNorm ? QwenNorm::rmsNorm(sum, routedNorm, eps) : sum;
        const array output = tensor::add(up.apply(normed), sharedOutput);
        // The residual is the joined row itself; the mix in moeHead only shaped what the gate and
        // the MLPs read.
        return std::vector<array>{tensor::add(current, output)};
    };
    return step.stage("k3.moe.tail", fun, inputs).front();
}

array denseHalf(OneTokenStep& step, const array& joined, const std::optional<array>& blocks,
                const TinyK3FeedForwardWeights& weights, const TinyK3Config& config) {
    const K3MLP::DenseWeights& dense = *weights.dense;
    const bool hasBlocks = blocks.has_value();
    std::vector<array> inputs{joined};
    if (hasBlocks) inputs.push_back(*blocks);
    inputs.insert(inputs.end(),
                  {weights.mlpResScore, weights.postAttentionLayerNorm, dense.gateProj, dense.upProj, dense.downProj});
    const TinyK3Config& settings = config;
    const auto fun = [&settings, hasBlocks](const std::vector<array>& stage) {
        Reader read(stage);
        const array current = read.next();
        const std::optional<array> completed = read.nextIf(hasBlocks);
        const array score = read.next();
        const array norm = read.next();
        const K3MLP::DenseWeights w{read.next(), read.next(), read.next()};
        const array y =
            QwenNorm::rmsNorm(mixed(current, completed, score, settings.rmsNormEps), norm, settings.rmsNormEps);
        // The MLP reads the normalised mix, but its output is added to the unmixed row, so the
        // partial sum stays a plain sum of outputs.
        return std::vector<array>{tensor::add(current, K3MLP::dense(y, w, settings))};
    };
    const std::string name = std::string("k3.dense") + (hasBlocks ? ".mix" : "");
    return step.stage(name, fun, inputs).front();
}

}  // namespace corvane::K3DecodeStages
