/*
 * Runs token ids through the layers and returns the last position's logits, keeping two streams
 * apart: a running sum that residuals are added to, and a softmax mix of that sum with completed
 * blocks, which is what each sublayer reads. Attention state lives in the caller's ModelState
 * under the layer index, so successive calls continue one sequence and must come in token order
 * with the same state. Weight matrices are stored output by input, which is why projections go
 * through timesTransposed. Routing choices and margins from the expert layers are gathered on the
 * way for the caller to compare.
 */
#include "kimi-k3/reference/K3ReferenceModel.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace corvane::k3reference {

namespace {

Matrix rows(const Matrix& table, const std::vector<std::int64_t>& ids) {
    Matrix out = Matrix::zeros(static_cast<std::int64_t>(ids.size()), table.cols);
    for (std::size_t t = 0; t < ids.size(); ++t) {
        for (std::int64_t c = 0; c < table.cols; ++c) out.at(static_cast<std::int64_t>(t), c) = table.at(ids[t], c);
    }
    return out;
}

// The loop runs over a's values, so b must have the same shape.
Matrix plus(const Matrix& a, const Matrix& b) {
    Matrix out = a;
    for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] += b.values[i];
    return out;
}

}  // namespace

// Each row is mixed independently, and every block must have current's shape. With no blocks the
// only weight is 1 and current comes back unchanged.
Matrix attnResMix(const Matrix& current, const std::vector<Matrix>& blocks, const std::vector<double>& score,
                  double eps, Matrix* probabilities) {
    std::vector<const Matrix*> candidates;
    for (const Matrix& block : blocks) candidates.push_back(&block);
    // Current goes last, so the last column of probabilities is its weight.
    candidates.push_back(&current);
    Matrix out = Matrix::zeros(current.rows, current.cols);
    if (probabilities) *probabilities = Matrix::zeros(current.rows, static_cast<std::int64_t>(candidates.size()));
    for (std::int64_t t = 0; t < current.rows; ++t) {
        std::vector<double> logits;
        for (const Matrix* c : candidates) {
            double squares = 0;
            for (std::int64_t j = 0; j < c->cols; ++j) squares += c->at(t, j) * c->at(t, j);
            // eps keeps an all-zero row finite: its logit is then 0 rather than a division by
            // zero.
            const double scale = 1.0 / std::sqrt(squares / static_cast<double>(c->cols) + eps);
            double logit = 0;
            for (std::int64_t j = 0; j < c->cols; ++j)
                logit += c->at(t, j) * scale * score[static_cast<std::size_t>(j)];
            logits.push_back(logit);
        }
        double largest = -std::numeric_limits<double>::infinity();
        for (const double l : logits) largest = std::fmax(largest, l);
        double total = 0;
        // Subtracting the largest logit first keeps every exponential at 1 or below, so none
        // overflows. Logits 2 and 0 become 1 and 0.135, the total is 1.135, and the weights are
        // 0.881 and 0.119.
        for (double& l : logits) total += (l = std::exp(l - largest));
        for (std::size_t n = 0; n < candidates.size(); ++n) {
            if (probabilities) probabilities->at(t, static_cast<std::int64_t>(n)) = logits[n] / total;
            for (std::int64_t j = 0; j < current.cols; ++j) out.at(t, j) += logits[n] / total * candidates[n]->at(t, j);
        }
    }
    return out;
}

Matrix denseMLP(const Matrix& x, const DenseMLPWeights& w, const ModelSettings& s) {
    return timesTransposed(
        situGated(timesTransposed(x, w.gateProj), timesTransposed(x, w.upProj), s.situBeta, s.situLinearBeta),
        w.downProj);
}

// The router and the shared MLP read the full-width x, while the routed experts work in the
// smaller latent space. Expert outputs are summed there and projected up once.
MoEResult latentMoE(const Matrix& x, const LatentMoEWeights& w, const ModelSettings& s) {
    RouterChoice choice = routeFromLogits(timesTransposed(x, w.gateWeight), w.bias, s.expertsPerToken, s.renormalize,
                                          s.routedScalingFactor);
    const Matrix latent = timesTransposed(x, w.routedDownProj);
    Matrix weighted = Matrix::zeros(x.rows, latent.cols);
    for (std::int64_t t = 0; t < x.rows; ++t) {
        const Matrix row = latent.rowRange(t, 1);
        const auto& ids = choice.ids[static_cast<std::size_t>(t)];
        for (std::size_t slot = 0; slot < ids.size(); ++slot) {
            const auto e = static_cast<std::size_t>(ids[slot]);
            // Held matrices are indexed by expert id, not by slot. An empty list sends the read to
            // loadExpert, which must then be set.
            const auto expert = [&](const std::vector<Matrix>& held, int projection) {
                return held.empty() ? w.loadExpert(ids[slot], projection) : held[e];
            };
            const Matrix activation = situGated(timesTransposed(row, expert(w.w1, 1)),
                                                timesTransposed(row, expert(w.w3, 3)), s.situBeta, s.situLinearBeta);
            const Matrix out = timesTransposed(activation, expert(w.w2, 2));
            const double weight = choice.weights.at(t, static_cast<std::int64_t>(slot));
            for (std::int64_t j = 0; j < out.cols; ++j) weighted.at(t, j) += weight * out.at(0, j);
        }
    }
    // The norm applies to the weighted sum of the experts, not to each expert's output, and comes
    // before the projection up.
    const Matrix normed = s.latentMoEUseNorm ? rmsNorm(weighted, w.routedNorm, s.eps) : weighted;
    Matrix output = plus(timesTransposed(normed, w.routedUpProj), denseMLP(x, w.shared, s));
    return MoEResult{std::move(output), std::move(choice)};
}

// ids must hold at least one id, since the logits come from the last row. The state is updated in
// place: a prompt call followed by one-id calls extends the same sequence.
ForwardResult forward(const std::vector<std::int64_t>& ids, const ModelWeights& weights, const ModelSettings& s,
                      ModelState& state, bool recordIntermediates) {
    ForwardResult result;
    std::int64_t current = 0;
    // Captures current by reference, so the layer prefix follows the loop without being passed in.
    const auto record = [&](const char* name, const Matrix& value) {
        if (!recordIntermediates) return;
        char layer[16];
        std::snprintf(layer, sizeof layer, "layer%02lld.", static_cast<long long>(current));
        result.intermediates[std::string(layer) + name] = value;
    };
    // One buffer serves both mixes of a layer, so each must be recorded before the next attnResMix
    // overwrites it.
    Matrix probabilities;
    Matrix* probs = recordIntermediates ? &probabilities : nullptr;
    Matrix hidden = rows(weights.embedding, ids);
    std::vector<Matrix> blocks;
    double minimumMargin = std::numeric_limits<double>::infinity();
    for (std::size_t index = 0; index < weights.layers.size(); ++index) {
        const auto i = static_cast<std::int64_t>(index);
        const LayerWeights& layer = weights.layers[index];
        current = i;
        record("input_hidden", hidden);
        // The running sum as it stood before the mix; hidden may be replaced by the mix below, but
        // residuals are added to this.
        std::optional<Matrix> partial = hidden;
        if (!blocks.empty()) {
            hidden = attnResMix(*partial, blocks, layer.selfAttentionResScore, s.eps, probs);
            record("attn_res_pre.output", hidden);
            record("attn_res_pre.probs", probabilities);
        }
        // Closes a block: with size 3, layers 0, 3 and 6 push the sum so far. This comes after the
        // mix above, which would otherwise count that sum twice. Testing for 0 first avoids a
        // modulo by zero, and blocks then stays empty.
        if (s.attnResBlockSize != 0 && i % s.attnResBlockSize == 0) {
            blocks.push_back(*partial);
            partial.reset();
        }
        const Matrix x = rmsNorm(hidden, layer.inputLayerNorm, layer.normEpsilon.value_or(s.eps));
        record("input_layernorm", x);
        Matrix o;
        // A layer without kda must have mla set. Either way, a layer index not yet in the state
        // starts from an empty history.
        if (layer.kda) {
            auto found = state.kda.find(i);
            const KDAState previous =
                found != state.kda.end() ? found->second : kdaZeroState(s.kdaHeads, s.kdaHeadDim, s.kdaKernel);
            KDAStep step = kdaStep(x, *layer.kda, s.kdaHeads, s.kdaHeadDim, s.kdaGateLowerBound, previous, s.eps);
            state.kda[i] = step.state;
            o = step.output;
        } else {
            auto found = state.mla.find(i);
            // The empty cache has zero rows but keeps its column widths.
            const MLACache previous = found != state.mla.end()
                                          ? found->second
                                          : MLACache{Matrix::zeros(0, s.latentRank), Matrix::zeros(0, s.ropeDim)};
            MLAStep step = mlaExpanded(x, *layer.mla, s.nopeDim, s.ropeDim, s.valueDim, s.latentRank,
                                       s.mlaUseOutputGate, s.eps, previous);
            state.mla[i] = step.cache;
            o = step.output;
        }
        record("attention_output", o);
        // After a block has closed there is no partial, so the new sum starts from this attention
        // output alone.
        const Matrix joined = partial ? plus(*partial, o) : o;
        record("prefix_sum_after_attention", joined);
        // On a layer that closed a block, this mix already includes it.
        hidden = attnResMix(joined, blocks, layer.mlpResScore, s.eps, probs);
        record("attn_res_mlp.output", hidden);
        record("attn_res_mlp.probs", probabilities);
        const Matrix y = rmsNorm(hidden, layer.postAttentionLayerNorm, layer.normEpsilon.value_or(s.eps));
        record("post_attention_layernorm", y);
        Matrix v;
        if (layer.dense) {
            v = denseMLP(y, *layer.dense, s);
        } else {
            MoEResult moe = latentMoE(y, *layer.moe, s);
            for (const double margin : moe.choice.relativeMargins) minimumMargin = std::fmin(minimumMargin, margin);
            result.routedIds.push_back(moe.choice.ids);
            v = moe.output;
        }
        record("feed_output", v);
        // The feed-forward output is added to the unmixed sum, not to the mix it was computed
        // from.
        hidden = plus(joined, v);
        record("layer_output", hidden);
    }
    const Matrix final = attnResMix(hidden, blocks, weights.outputAttnResScore, s.eps);
    const Matrix normed = rmsNorm(final, weights.finalNorm, s.eps);
    if (recordIntermediates) result.intermediates["final_norm"] = normed;
    // Only the last row is projected, as earlier positions' logits are not returned.
    const Matrix logits = timesTransposed(normed.rowRange(normed.rows - 1, 1), weights.lmHead);
    result.logits = logits.values;
    double best = -std::numeric_limits<double>::infinity();
    double second = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < result.logits.size(); ++j) {
        const double value = result.logits[j];
        // The strict comparison gives ties to the lowest id. Logits 1, 3, 3 choose id 1; the
        // second 3 then becomes the runner-up and the gap is 0.
        if (value > best) {
            second = best;
            best = value;
            result.greedyTokenId = static_cast<std::int64_t>(j);
        } else if (value > second) {
            second = value;
        }
    }
    result.topGap = best - second;
    // Without expert layers the minimum is still infinity and is reported as 0.
    result.minimumRoutingMargin = std::isfinite(minimumMargin) ? minimumMargin : 0.0;
    return result;
}

}  // namespace corvane::k3reference
