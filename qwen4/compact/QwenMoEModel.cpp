// The compact Qwen MoE decoder's operations and passes.
#include "qwen4/compact/QwenMoEModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "array-bridge/operators/QwenNorm.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/fast/FastOps.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

// Runs the decoder: hidden() embeds the tokens, passes them through attention and the expert block
// of each layer and applies the final norm; lastLogits() adds the head, and decode() feeds each
// chosen token back in. Each layer has a key/value cache that persists between calls, so a call
// continues the previous sequence until resetCaches(). Weights come from the source and routed
// expert products from the backend, both shared pointers. While capturing is on, intermediate
// arrays are kept under names built from the current prefix and the layer label.
std::int32_t axis(std::int64_t value) { return static_cast<std::int32_t>(value); }

// The conversion comes first because data<float>() reads raw memory as float32, and eval() must
// run before that memory exists. The result is a copy that outlives the array.
std::vector<float> hostFloats(tensor::array array) {
    array = tensor::astype(array, tensor::float32);
    array.eval();
    return std::vector<float>(array.data<float>(), array.data<float>() + array.size());
}

// Pads to two digits, 3 to "03" and 12 to "12", so names sort in layer order below 100 layers.
std::string layerLabel(std::int64_t layer) { return (layer < 10 ? "0" : "") + std::to_string(layer); }

}  // namespace

namespace QwenAttention {

// Axis 2 is the token axis of [1, heads, tokens, dim]. The result covers the whole history, not
// just the new tokens.
std::pair<tensor::array, tensor::array> Cache::append(const tensor::array& keys, const tensor::array& values) {
    keys_ = keys_ ? tensor::concatenate({*keys_, keys}, 2) : keys;
    values_ = values_ ? tensor::concatenate({*values_, values}, 2) : values;
    return {*keys_, *values_};
}

// The number of tokens already cached, which is also the position of the next one.
std::int64_t Cache::offset() const { return keys_ ? keys_->shape(2) : 0; }

std::uint64_t Cache::byteCount() const { return (keys_ ? keys_->nbytes() : 0) + (values_ ? values_->nbytes() : 0); }

// Each row is a new token and each column a cached or new one. With 2 tokens at offset 3 the width
// is 5: the first row blocks column 4 and the second blocks nothing. A single token may see
// everything before it, so it needs no mask.
std::optional<tensor::array> causalMask(std::int64_t tokens, std::int64_t offset) {
    if (tokens < 2) return std::nullopt;
    const std::int64_t width = offset + tokens;
    std::vector<float> values(static_cast<std::size_t>(tokens * width), 0.0f);
    for (std::int64_t i = 0; i < tokens; ++i) {
        for (std::int64_t j = offset + i + 1; j < width; ++j) {
            values[static_cast<std::size_t>(i * width + j)] = std::numeric_limits<float>::lowest();
        }
    }
    return tensor::array(values.data(), {1, 1, axis(tokens), axis(width)});
}

Trace forward(const tensor::array& x, const QwenLayerWeights& w, const QwenMoEConfig& config, Cache& cache,
              const std::optional<tensor::array>& mask) {
    const std::int32_t tokens = x.shape(0);
    const std::int32_t heads = axis(config.numAttentionHeads);
    const std::int32_t kvHeads = axis(config.numKeyValueHeads);
    const std::int32_t dim = axis(config.headDim);
    tensor::array q = tensor::reshape(w.queryProj.matmul(x), {1, tokens, heads, dim});
    tensor::array k = tensor::reshape(w.keyProj.matmul(x), {1, tokens, kvHeads, dim});
    tensor::array v = tensor::reshape(w.valueProj.matmul(x), {1, tokens, kvHeads, dim});
    // Normalised while the last axis is still one head's `dim` values, so each head is scaled on
    // its own.
    q = QwenNorm::rmsNorm(q, w.queryNorm, config.rmsNormEps);
    k = QwenNorm::rmsNorm(k, w.keyNorm, config.rmsNormEps);
    // Moves tokens to the second-last axis, where rope() expects positions and the cache appends.
    q = tensor::transpose(q, {0, 2, 1, 3});
    k = tensor::transpose(k, {0, 2, 1, 3});
    v = tensor::transpose(v, {0, 2, 1, 3});
    const tensor::array queriesAfterNorm = q;
    const tensor::array keysAfterNorm = k;
    // Must be read before the append below, which would count the new tokens too. After a 5-token
    // prompt the next token is rotated as position 5.
    const auto offset = static_cast<int>(cache.offset());
    q = tensor::fast::rope(q, dim, false, config.ropeTheta, 1.0f, offset);
    k = tensor::fast::rope(k, dim, false, config.ropeTheta, 1.0f, offset);
    const tensor::array queriesAfterRoPE = q;
    // Keys are cached after rotation, so the old ones already carry their positions and are not
    // rotated again.
    auto [keys, values] = cache.append(k, v);
    const std::int32_t total = keys.shape(2);
    const std::int32_t groups = heads / kvHeads;
    q = q * tensor::array(1.0f / std::sqrt(static_cast<float>(dim)), tensor::float32);
    // Repeats each key/value head for `groups` neighbouring query heads. With 4 heads and 2
    // key/value heads, query heads 0 and 1 use the first and 2 and 3 the second. The new axis must
    // follow the key/value axis, or the reshape would interleave them as 0, 1, 0, 1.
    const auto perHead = [&](const tensor::array& a) {
        return tensor::reshape(
            tensor::broadcast_to(tensor::reshape(a, {1, kvHeads, 1, total, dim}), {1, kvHeads, groups, total, dim}),
            {1, heads, total, dim});
    };
    tensor::array scores = tensor::matmul(q, tensor::transpose(perHead(keys), {0, 1, 3, 2}));
    if (mask) scores = scores + *mask;
    scores = tensor::softmax(tensor::astype(scores, tensor::float32), -1);
    tensor::array out = tensor::matmul(scores, perHead(values));
    // Tokens go back in front of heads before the reshape, so that each row joins the heads of one
    // token.
    out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {tokens, heads * dim});
    return Trace{queriesAfterNorm, keysAfterNorm, queriesAfterRoPE, w.outputProj.matmul(out)};
}

}  // namespace QwenAttention

namespace QwenRouter {

Selection select(const tensor::array& logits, const QwenMoEConfig& config) {
    tensor::array gates = tensor::softmax(tensor::astype(logits, tensor::float32), -1);
    gates.eval();
    const std::int64_t rows = logits.shape(0);
    const std::int64_t experts = logits.shape(1);
    // The clamp serves direct callers; the model's constructor already demands fewer routed
    // experts than experts.
    const std::int64_t k = std::min(config.numExpertsPerToken, experts);
    const std::vector<float> p = hostFloats(gates);
    // The scalar is a placeholder until the weights of all rows are known.
    Selection selection{{}, tensor::array(0.0f), logits, gates, {}};
    std::vector<float> weights;
    for (std::int64_t t = 0; t < rows; ++t) {
        const float* row = p.data() + t * experts;
        std::vector<std::int64_t> order(static_cast<std::size_t>(experts));
        std::iota(order.begin(), order.end(), 0);
        // A total order, so that NaN cannot break the sort: numbers by value descending, NaN
        // after every number; equal values (and NaNs) by the higher index first.
        std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
            const float pa = row[a];
            const float pb = row[b];
            const bool nanA = std::isnan(pa);
            const bool nanB = std::isnan(pb);
            if (nanA != nanB) return nanB;
            if (!nanA && pa != pb) return pa > pb;
            return a > b;
        });
        // Keeps one expert beyond the chosen k when there is one, as the runner-up for the margin.
        order.resize(static_cast<std::size_t>(k) + (k < experts ? 1 : 0));
        std::vector<std::int64_t> ids(order.begin(), order.begin() + k);
        // Pushed in the order of `ids`, so weight j of a row belongs to id j once the flat list is
        // shaped to [rows, k].
        for (const std::int64_t id : ids) weights.push_back(row[id]);
        double margin = 0;
        if (k < experts) {
            const double a = row[order[static_cast<std::size_t>(k - 1)]];
            const double b = row[order[static_cast<std::size_t>(k)]];
            const double scale = std::max(std::abs(a), std::abs(b));
            // How far the last chosen expert leads the first rejected one, relative to the larger:
            // 0.4 against 0.3 gives 0.25. A tie gives 0, and so do two zeros, which would
            // otherwise divide zero by zero.
            margin = scale == 0 ? 0 : (a - b) / scale;
        }
        selection.ids.push_back(std::move(ids));
        selection.relativeMargins.push_back(margin);
    }
    selection.weights = tensor::array(weights.data(), {axis(rows), axis(k)});
    // Rescales the chosen weights to sum to 1 per token: 0.5 and 0.3 become 0.625 and 0.375.
    if (config.normTopKProb) selection.weights = selection.weights / tensor::sum(selection.weights, -1, true);
    return selection;
}

}  // namespace QwenRouter

namespace QwenMoEBlock {

Trace forward(const tensor::array& x, const QwenLayerWeights& w, QwenExpertBackend& backend, std::int64_t layer,
              const QwenMoEConfig& config) {
    QwenRouter::Selection selection = QwenRouter::select(w.router.matmul(x), config);
    // Passes on the whole routing before the first gather, so the backend knows the ids in
    // advance.
    backend.prefetchLayer(layer, selection.ids);
    const tensor::array gate = backend.gatherRoutedExperts(x, layer, QwenExpertProjection::gateProj, selection.ids);
    const tensor::array up = backend.gatherRoutedExperts(x, layer, QwenExpertProjection::upProj, selection.ids);
    // gate * sigmoid(gate) is the SiLU function, here gating the up projection element by element.
    const tensor::array activation = gate * tensor::sigmoid(gate) * up;
    const std::int32_t tokens = x.shape(0);
    // Relies on at least one token, which hidden() guarantees. Every row has the same k.
    const auto k = static_cast<std::int32_t>(selection.ids.front().size());
    // After the activation each token and expert pair has its own input, so the pairs become
    // separate rows with one expert each. Routing {{2, 0}, {1, 3}} turns into {{2}, {0}, {1},
    // {3}}, the same order in which the reshape below lays out the activation rows.
    QwenRouting single;
    for (const auto& row : selection.ids) {
        for (const std::int64_t id : row) single.push_back({id});
    }
    const tensor::array down =
        backend.gatherRoutedExperts(tensor::reshape(activation, {tokens * k, axis(config.moeIntermediateSize)}), layer,
                                    QwenExpertProjection::downProj, single);
    const tensor::array expertOutputs = tensor::reshape(down, {tokens, k, axis(config.hiddenSize)});
    // The weights gain a last axis of 1 to scale whole output vectors, and the sum over axis 1
    // merges the k experts of each token.
    const tensor::array output = tensor::sum(expertOutputs * tensor::expand_dims(selection.weights, -1), 1);
    backend.prefetchProjection(layer);
    return Trace{std::move(selection), gate, up, activation, expertOutputs, output};
}

}  // namespace QwenMoEBlock

QwenMoEModel::QwenMoEModel(std::shared_ptr<QwenWeightSource> source, std::shared_ptr<QwenExpertBackend> backend)
    : source_(std::move(source)), backend_(std::move(backend)) {
    const QwenMoEConfig c = source_->config();
    if (c.numHiddenLayers < 1) throw TinyK3Error::configuration("the model needs at least one layer");
    // Strictly fewer, so routing always has a rejected expert to measure its margin against.
    if (c.numExpertsPerToken < 1 || c.numExpertsPerToken >= c.numExperts) {
        throw TinyK3Error::configuration("the router needs 1 <= num_experts_per_tok < num_experts; got " +
                                         std::to_string(c.numExpertsPerToken) + " of " + std::to_string(c.numExperts));
    }
    // Testing for less than 1 first keeps the remainder from dividing by zero. Attention relies on
    // the even split when it repeats key/value heads.
    if (c.numKeyValueHeads < 1 || c.numAttentionHeads % c.numKeyValueHeads != 0) {
        throw TinyK3Error::configuration("num_key_value_heads " + std::to_string(c.numKeyValueHeads) +
                                         " does not divide num_attention_heads " + std::to_string(c.numAttentionHeads));
    }
    resetCaches();
}

// Gives every layer an empty cache, so the next pass starts at position 0. Neither hidden() nor
// decode() does this, so call it before an unrelated prompt.
void QwenMoEModel::resetCaches() {
    caches_.assign(static_cast<std::size_t>(source_->config().numHiddenLayers), QwenAttention::Cache());
}

std::uint64_t QwenMoEModel::kvCacheBytes() const {
    std::uint64_t total = 0;
    for (const auto& cache : caches_) {
        const auto sum = checkedAdd(total, cache.byteCount());
        if (!sum) throw TinyK3Error::configuration("the key/value cache bytes leave 64 bits");
        total = *sum;
    }
    return total;
}

void QwenMoEModel::capture(const std::string& name, tensor::array array) {
    // Returning first avoids forcing an evaluation when nothing is captured. A repeated name
    // replaces the earlier array.
    if (!capturing) return;
    array.eval();
    captures_.insert_or_assign(capturePrefix + name, std::move(array));
}

tensor::array QwenMoEModel::hidden(const std::vector<std::int64_t>& tokenIDs) {
    if (tokenIDs.empty()) throw TinyK3Error::configuration("hidden() needs at least one token");
    const QwenMoEConfig config = source_->config();
    tensor::array x = source_->embedding(tokenIDs);
    x.eval();
    capture("embedding", x);
    // One mask serves all layers because their caches grow by the same tokens. It is built before
    // the loop, while the first cache still reports the old length.
    const auto mask = QwenAttention::causalMask(static_cast<std::int64_t>(tokenIDs.size()), caches_.front().offset());
    for (std::int64_t layer = 0; layer < config.numHiddenLayers; ++layer) {
        const QwenLayerWeights weights = source_->layerWeights(layer);
        const std::string label = "layer" + layerLabel(layer);
        const QwenAttention::Trace attention =
            QwenAttention::forward(QwenNorm::rmsNorm(x, weights.inputNorm, config.rmsNormEps), weights, config,
                                   caches_[static_cast<std::size_t>(layer)], mask);
        // Attention details are kept for the first and the middle layer only: 0 and 1 of 2 layers,
        // 0 and 14 of 28.
        if (layer == 0 || layer == config.numHiddenLayers / 2) {
            capture(label + "_q_after_norm", attention.queriesAfterNorm);
            capture(label + "_k_after_norm", attention.keysAfterNorm);
            capture(label + "_q_after_rope", attention.queriesAfterRoPE);
            capture(label + "_attn_output", attention.output);
        }
        x = x + attention.output;
        const tensor::array h2 = QwenNorm::rmsNorm(x, weights.postAttentionNorm, config.rmsNormEps);
        if (!config.isMoELayer(layer)) {
            throw TinyK3Error::configuration("layer " + std::to_string(layer) +
                                             " is dense in this config; this adapter implements the sparse path only "
                                             "and will not silently route a dense layer");
        }
        const QwenMoEBlock::Trace moe = QwenMoEBlock::forward(h2, weights, *backend_, layer, config);
        capture(label + "_router_logits", moe.selection.logits);
        capture(label + "_router_gates", moe.selection.gates);
        capture(label + "_router_topk_weights", moe.selection.weights);
        if (capturing) {
            routerIds_[capturePrefix + label] = moe.selection.ids;
            routerMargins_[capturePrefix + label] = moe.selection.relativeMargins;
        }
        x = x + moe.output;
        // Evaluation is lazy, so this finishes the layer's work before releaseLayer() and stops
        // one graph from growing across all layers.
        x.eval();
        capture(label + "_output", x);
        source_->releaseLayer(layer);
    }
    x = QwenNorm::rmsNorm(x, source_->finalNorm(), config.rmsNormEps);
    x.eval();
    capture("final_norm", x);
    return x;
}

tensor::array QwenMoEModel::lastLogits(const std::vector<std::int64_t>& tokenIDs) {
    const tensor::array h = hidden(tokenIDs);
    const std::int32_t rows = h.shape(0);
    // Only the last token's row goes through the head, which spares a vocabulary-wide product for
    // each earlier one.
    const tensor::array last = tensor::slice(h, {rows - 1, 0}, {rows, h.shape(1)});
    tensor::array logits = tensor::reshape(source_->lmHead().matmul(last), {axis(source_->config().vocabSize)});
    logits.eval();
    capture("logits_last", logits);
    return logits;
}

std::int64_t QwenMoEModel::greedyToken(const tensor::array& logits) {
    const std::vector<float> values = hostFloats(logits);
    std::int64_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        // The strict comparison lets the lowest index win a tie: {1, 3, 3} gives 1.
        if (values[i] > values[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(i);
    }
    return best;
}

std::vector<QwenMoEModel::DecodeStep> QwenMoEModel::decode(const std::vector<std::int64_t>& prompt, std::int64_t steps,
                                                           const LogitsObserver& logitsObserver,
                                                           const StepObserver& stepObserver) {
    std::vector<DecodeStep> out;
    std::vector<std::int64_t> input = prompt;
    // Zero or negative steps still run the prompt once and return one token.
    const std::int64_t count = std::max<std::int64_t>(steps, 1);
    for (std::int64_t i = 0; i < count; ++i) {
        // The first step keeps the caller's prefix, then come "decode_", "decode2_" and so on, so
        // later steps don't overwrite earlier captures.
        if (i == 1) capturePrefix = "decode_";
        if (i >= 2) capturePrefix = "decode" + std::to_string(i) + "_";
        const std::uint64_t start = MonotonicClock::nowNanoseconds();
        const tensor::array logits = lastLogits(input);
        const std::int64_t token = greedyToken(logits);
        // The time is taken before the observers run, so it covers the pass and the token choice
        // but not their work.
        const DecodeStep step{i, token, static_cast<std::int64_t>(input.size()), MonotonicClock::secondsSince(start)};
        out.push_back(step);
        if (logitsObserver) logitsObserver(logits);
        if (stepObserver) stepObserver(step);
        // The caches hold the rest, so one token is enough. The last token chosen is never fed
        // back: a 5-token prompt with 3 steps adds 5 + 1 + 1 = 7 cache positions.
        input = {token};
    }
    capturePrefix.clear();
    return out;
}

std::vector<std::int64_t> QwenMoEModel::greedyTokens(const std::vector<std::int64_t>& prompt, std::int64_t steps) {
    std::vector<std::int64_t> tokens;
    for (const DecodeStep& step : decode(prompt, steps)) tokens.push_back(step.tokenId);
    return tokens;
}

}  // namespace corvane
