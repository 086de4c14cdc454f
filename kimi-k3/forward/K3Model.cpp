/*
 * Runs token positions through the layers, carrying a residual stream and per-layer attention
 * state, and turns the last position into logits and a greedy token. forward calls forwardLayer
 * once per layer; a single position can go on to forwardLayerPlanned, which uses the recorded
 * stages of step_, while prompts, diagnostics and sinks take the ordinary graph. Both paths read
 * and update the same TinyK3State, so planned steps can follow a prompt. A layer takes its weights
 * from source, attention half first, and evaluates what depends on them before releasing them.
 */
#include "kimi-k3/forward/K3Model.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "array-bridge/operators/QwenNorm.hpp"
#include "array-bridge/weights/FailedPassSettle.hpp"
#include "kimi-k3/forward/K3AttnRes.hpp"
#include "kimi-k3/forward/K3DecodeStages.hpp"
#include "kimi-k3/forward/K3LayerReclaim.hpp"
#include "kimi-k3/model/K3Geometry.hpp"
#include "kimi-k3/model/K3Projection.hpp"
#include "kimi-k3/operators/K3Activation.hpp"
#include "kimi-k3/operators/K3MLP.hpp"
#include "kimi-k3/operators/K3MoE.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/parallel/ParallelBurst.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using NamedTensors = std::vector<std::pair<std::string, tensor::array>>;

// The table holds pointers into the trace, so the trace must outlive the loop below; the arrays
// themselves are copied into named only there.
void nameKDA(NamedTensors& named, const K3KDA::Trace& t) {
    const std::pair<const char*, const tensor::array*> fields[] = {
        {"kda.q_proj", &t.qProj},
        {"kda.k_proj", &t.kProj},
        {"kda.v_proj", &t.vProj},
        {"kda.q_conv", &t.qConv},
        {"kda.k_conv", &t.kConv},
        {"kda.v_conv", &t.vConv},
        {"kda.gate_raw", &t.gateRaw},
        {"kda.beta_raw", &t.betaRaw},
        {"kda.q_l2norm", &t.qL2Norm},
        {"kda.k_l2norm", &t.kL2Norm},
        {"kda.beta_sigmoid", &t.betaSigmoid},
        {"kda.gate_log_decay", &t.gateLogDecay},
        {"kda.recurrent_state_final", &t.recurrentStateFinalVFirst},
        {"kda.recurrence_output", &t.recurrenceOutput},
        {"kda.output_gate_raw", &t.outputGateRaw},
        {"kda.o_norm", &t.oNorm},
        {"kda.output", &t.output},
    };
    for (const auto& [name, value] : fields) named.emplace_back(name, *value);
}

void nameMLA(NamedTensors& named, const K3MLA::Trace& t) {
    const std::pair<const char*, const tensor::array*> fields[] = {
        {"mla.q_lora", &t.qLora},
        {"mla.q_lora_norm", &t.qLoraNorm},
        {"mla.q_states", &t.qStates},
        {"mla.kv_lora_with_rope", &t.kvLoraWithRope},
        {"mla.kv_lora_norm", &t.kvLoraNorm},
        {"mla.kv_states", &t.kvStates},
        {"mla.query_states", &t.queryStates},
        {"mla.key_states", &t.keyStates},
        {"mla.value_states", &t.valueStates},
        {"mla.attention_scores", &t.attentionScores},
        {"mla.attention_probs", &t.attentionProbs},
        {"mla.attention_output", &t.attentionOutput},
        {"mla.output_gate_sigmoid", &t.outputGateSigmoid},
        {"mla.output", &t.output},
    };
    for (const auto& [name, value] : fields) named.emplace_back(name, *value);
}

void nameMoE(NamedTensors& named, const K3MoE::Trace& t) {
    const std::pair<const char*, const tensor::array*> fields[] = {
        {"moe.router_logits", &t.selection.logits},
        {"moe.scores_for_choice", &t.selection.scoresForChoice},
        {"moe.routing_weights", &t.selection.weights},
        {"moe.routed_down_latent", &t.routedDownLatent},
        {"moe.expert_gate", &t.expertGate},
        {"moe.expert_up", &t.expertUp},
        {"moe.expert_activation", &t.expertActivation},
        {"moe.expert_outputs", &t.expertOutputs},
        {"moe.routed_weighted_sum", &t.routedWeightedSum},
        {"moe.routed_norm", &t.routedNorm},
        {"moe.routed_up", &t.routedUp},
        {"moe.shared_expert_output", &t.sharedExpertOutput},
        {"moe.output", &t.output},
    };
    for (const auto& [name, value] : fields) named.emplace_back(name, *value);
}

std::string layerText(std::int64_t layer) { return "layer " + std::to_string(layer); }

// `a` as evaluated dense float32 rows (itself when it is already).
tensor::array denseFloatRows(const tensor::array& a) {
    // Callers take data<float>() from the result and walk it as packed rows, so it has to be
    // evaluated, float32 and row-contiguous. The returned array owns or shares that memory and
    // must stay alive as long as the pointer is used.
    if (a.is_available() && a.dtype() == tensor::float32 && a.flags().row_contiguous) return a;
    tensor::array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    dense.eval();
    return dense;
}

}  // namespace

// The residual stream between layers: the running sum of the current block and the completed
// block sums [T, N, h], oldest first.
struct K3Model::Stream {
    // Within a layer this is overwritten by the mixed input of each half; the running sum is then
    // held in partial and joined, and comes back here when the layer ends.
    tensor::array hidden;
    std::optional<tensor::array> blocks;
    // Smallest routing margin seen so far over all layers and positions; it stays infinite when no
    // layer routes.
    double minimumMargin = std::numeric_limits<double>::infinity();
};

// The geometry check reads the member, because the parameter has been moved from by then.
K3Model::K3Model(TinyK3Config configuration, K3WeightSource& weightSource, RoutedExpertTiles& backend)
    : config(std::move(configuration)), source(weightSource), expertBackend(backend) {
    checkK3Geometry(config);
}

// The strict comparison gives ties to the lowest index: {1, 3, 3} yields 1. NaN and negative
// infinity never compare greater, so an empty list, or one holding nothing else, leaves best unset
// and throws.
std::int64_t K3Model::greedyChoice(const std::vector<float>& logits) {
    std::optional<std::int64_t> best;
    float bestValue = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < logits.size(); ++j) {
        if (logits[j] > bestValue) {
            bestValue = logits[j];
            best = static_cast<std::int64_t>(j);
        }
    }
    if (!best) throw TinyK3Error::configuration("the output head produced no finite logit");
    return *best;
}

// Multiplies the hidden rows by the output head, which is read in chunks of logitChunkRows rows.
// Products are appended as they are made, so for one hidden row the result is in vocabulary order.
std::vector<float> K3Model::logits(const tensor::array& hidden) {
    // A chunk of zero rows would never advance the loop below.
    if (logitChunkRows < 1) throw TinyK3Error::configuration("the logit chunk row count is not positive");
    const std::int64_t vocabulary = config.vocabSize;
    const int width = hidden.shape(hidden.ndim() - 1);
    const tensor::array left = tensor::contiguous(tensor::astype(hidden, tensor::float32));
    // The head rows are multiplied in blocks of logitBlockRows rows at fixed vocabulary offsets,
    // whatever the chunks they were read in: every logit then comes from the same product over the
    // same block, so the chunk size never changes a logit.
    std::vector<float> values;
    // Rows are gathered here across chunk borders. With blocks of 4, chunks of 3 and a vocabulary
    // of 10, the products cover rows 0 to 3, 4 to 7 and 8 to 9, just as they would with chunks of
    // 5.
    std::vector<float> block(static_cast<std::size_t>(logitBlockRows) * static_cast<std::size_t>(width));
    std::int64_t filled = 0;
    // The product is evaluated and copied into values before filled goes back to 0, since the next
    // rows overwrite the same block.
    const auto multiplyBlock = [&] {
        const tensor::array rows(block.data(), tensor::Shape{static_cast<int>(filled), width}, tensor::float32);
        tensor::array product = tensor::contiguous(tensor::matmul(left, tensor::transpose(rows)));
        product.eval();
        const float* data = product.data<float>();
        values.insert(values.end(), data, data + product.size());
        filled = 0;
    };
    for (std::int64_t first = 0; first < vocabulary; first += logitChunkRows) {
        const std::int64_t count = std::min(logitChunkRows, vocabulary - first);
        tensor::array stored = source.lmHeadRows(first, count);
        // Taken only for a single hidden row; several rows go through the float32 blocks below
        // even when the head is stored in half precision.
        if (stored.dtype() == tensor::bfloat16 && hidden.shape(0) == 1) {
            // Half-precision rows are read as they are: each logit is one dot product of its own
            // row, so neither the chunks nor any blocking changes one.
            tensor::array product = tensor::matmul(left, tensor::transpose(stored));
            product.eval();
            const float* data = product.data<float>();
            values.insert(values.end(), data, data + product.size());
            if (vocabulary - first <= logitChunkRows) break;
            continue;
        }
        tensor::array rows = tensor::contiguous(tensor::astype(stored, tensor::float32));
        rows.eval();
        const float* data = rows.data<float>();
        for (std::int64_t r = 0; r < count; ++r) {
            std::copy_n(data + r * width, width, block.data() + filled * width);
            if (++filled == logitBlockRows) multiplyBlock();
        }
        // Leaving before the loop's increment keeps first from overflowing when the chunk size is
        // close to the int64 maximum.
        if (vocabulary - first <= logitChunkRows) break;
    }
    // The last block is short unless the vocabulary is a multiple of logitBlockRows.
    if (filled > 0) multiplyBlock();
    return values;
}

// Handles one position of one layer. The stages compute the tensors, while the cache append, the
// attention over cached rows, the routing and the expert products run on the host between them,
// exchanging data through member buffers that are reused from layer to layer.
K3Model::LayerTimes K3Model::forwardLayerPlanned(std::int64_t i, Stream& stream, TinyK3State& state,
                                                 TinyK3Capture& capture) {
    using namespace tensor;
    const auto t0 = Clock::now();
    const float eps = config.rmsNormEps;
    TinyK3AttentionWeights a = source.attentionWeights(i);
    try {
        array joined = stream.hidden;
        if (a.kda) {
            std::optional<K3KDA::State> previous;
            // Stays empty at the layer's first position, which tells the stage that there is no
            // carried state yet.
            if (const auto found = state.kda.find(i); found != state.kda.end()) previous = found->second;
            K3DecodeStages::KDAHalf half =
                K3DecodeStages::kdaHalf(step_, i, {stream.hidden, stream.blocks}, a, previous, config);
            state.kda.insert_or_assign(i, half.state);
            joined = half.joined;
            stream.blocks = half.blocks;
        } else if (a.mla && state.mla.contains(i)) {
            // The latent cache grows by a row a position: this position's row is appended in place
            // and the attention reads every row where it lies, between the two stages.
            const K3DecodeStages::MLAHead head =
                K3DecodeStages::mlaHead(step_, i, {stream.hidden, stream.blocks}, a, config);
            K3LatentCache& cache = state.mla.at(i);
            // The append comes before attend for two reasons: the position must attend to its own
            // row, and attend throws while the cache still has only the arrays of an ordinary
            // forward. The first append moves those into storage; 100 prompt rows get a capacity
            // of 100 + max(64, 12) = 164.
            cache.append(head.latent, head.sharedKey);
            const array queries = denseFloatRows(head.queries);
            const int heads = queries.shape(0);
            const auto rank = static_cast<int>(config.kvLoraRank);
            // Sized before its pointer is handed out, since a resize may move the buffer.
            attendedLatents_.resize(static_cast<std::size_t>(heads) * static_cast<std::size_t>(rank));
            cache.attend(queries.data<float>(), heads, K3MLA::absorbedScale(config), attentionScratch_,
                         attendedLatents_.data());
            // The deleter does nothing because attendedLatents_ keeps ownership. The vector must
            // not be resized or refilled while something still has to read this array.
            const array attended(attendedLatents_.data(), Shape{heads, 1, rank}, float32, [](void*) {});
            joined = K3DecodeStages::mlaTail(step_, head, attended, a, config);
            stream.blocks = head.blocks;
        } else if (a.mla) {
            // The first position of a layer has no cache: this half runs as an ordinary graph.
            std::optional<array> partial = stream.hidden;
            // The mix feeds only the norm; partial keeps the unmixed running sum that the
            // attention output is added to.
            if (stream.blocks && stream.blocks->shape(1) >= 1) {
                stream.hidden = K3AttnRes::mix(*partial, stream.blocks, a.selfAttentionResScore, eps).mixed;
            }
            // With a block size of 3, layers 0, 3 and 6 close a block. The sum so far is appended
            // to blocks along axis 1 and partial is emptied, so the new block starts from this
            // layer's attention output alone. The mix above has already run, so it does not see
            // the block closed here.
            if (config.attnResBlockSize != 0 && i % config.attnResBlockSize == 0) {
                const array closed = expand_dims(*partial, 1);
                stream.blocks = stream.blocks ? concatenate({*stream.blocks, closed}, 1) : closed;
                partial.reset();
            }
            const array x = QwenNorm::rmsNorm(stream.hidden, a.inputLayerNorm, eps);
            std::optional<array> latents;
            std::optional<array> sharedKeys;
            if (const auto found = state.mla.find(i); found != state.mla.end()) {
                const K3MLA::State cached = found->second.state();
                latents = cached.normalizedLatents;
                sharedKeys = cached.sharedKeys;
            }
            K3MLA::Result result =
                K3MLA::forward(x, *a.mla, config, latents, sharedKeys, useExpandedMLAReferenceForTesting, false);
            state.mla.insert_or_assign(i, K3LatentCache(result.state));
            joined = partial ? add(*partial, result.output) : result.output;
            // Evaluated together so that neither the cache nor the stream still depends on pending
            // attention work when releaseAttention is called.
            std::vector<array> barrier{result.state.normalizedLatents, result.state.sharedKeys, joined};
            if (stream.blocks) barrier.push_back(*stream.blocks);
            tensor::eval(barrier);
        } else {
            throw TinyK3Error::configuration(layerText(i) + " has neither KDA nor MLA weights");
        }
        // The attention weights are released before the feed-forward weights are requested, so
        // nothing after this point may use a.
        source.releaseAttention(i);
        TinyK3FeedForwardWeights f = source.feedForwardWeights(i);
        if (f.dense) {
            stream.hidden = K3DecodeStages::denseHalf(step_, joined, stream.blocks, f, config);
        } else if (f.moe) {
            const K3DecodeStages::MoEHead head = K3DecodeStages::moeHead(step_, joined, stream.blocks, f, config);
            // Routing needs concrete expert ids, so the stage stops at the scores and the choice
            // is made here, outside the recorded step.
            K3Router::Selection selection =
                K3Router::selectScored(head.logits, head.scores, head.scoresForChoice, config.numExperts,
                                       config.numExpertsPerToken, config.moeRenormalize, config.routedScalingFactor);
            capture.routerRelativeMargins.push_back(selection.relativeMargins);
            for (const double margin : selection.relativeMargins) {
                // fmin returns the other operand when one is NaN, so a NaN margin does not wipe
                // out the minimum: infinity, NaN and 0.2 in turn give 0.2.
                stream.minimumMargin = std::fmin(stream.minimumMargin, margin);
            }
            RoutedExpertStep& routed = step_.routed();
            // route comes first: prefetch and run are given no ids of their own and work on the
            // choice stored by it.
            routed.route(selection.ids);
            routed.prefetch(expertBackend, i);
            const array weights = denseFloatRows(selection.weights);
            // The w2 projection produces the experts' output, so its width sets the size of the
            // weighted sum that run writes.
            const auto width =
                static_cast<int>(expertBackend.tileFormat(i, ExpertProjection::w2).outFeaturesPerExpert());
            weightedSum_.resize(static_cast<std::size_t>(width));
            const std::optional<float> linearBeta = config.situLinearBeta;
            const float beta = config.situBeta;
            // Named locals keep the latent and the weights alive while run reads them through raw
            // pointers.
            const array latent = denseFloatRows(head.latent);
            routed.run(expertBackend, i, latent.data<float>(), weights.data<float>(), weightedSum_.data(),
                       [linearBeta, beta](const RoutedExpertStep::ActivationRows& rows) {
                           // Exponentials and hyperbolic tangents, tens of nanoseconds a value: a
                           // position's k experts' values are spread over the pool in tasks of a
                           // thousand (each value on its own, so the split changes none).
                           tensor::parallel_for(rows.values(), 1024, [&](std::size_t begin, std::size_t end) {
                               K3Activation::situGatedValues(rows.gate + begin, rows.up + begin, rows.out + begin,
                                                             end - begin, linearBeta, beta);
                           });
                       });
            // Borrows weightedSum_ with an empty deleter, under the same rule as the attended
            // latents: the next routed layer reuses the buffer.
            const array weighted(weightedSum_.data(), Shape{1, width}, float32, [](void*) {});
            stream.hidden = K3DecodeStages::moeTail(step_, joined, weighted, head.shared, f, config);
        } else {
            throw TinyK3Error::configuration(layerText(i) + " has neither an MLP nor a MoE block");
        }
        const double layerSeconds = secondsSince(t0);
        source.releaseLayer(i);
        // The attention barrier is not timed on this path, so it is reported as zero.
        return LayerTimes{layerSeconds, 0.0};
    } catch (...) {
        // The layer is released on failure as well as on success, so that a throw does not leave
        // its weights held.
        source.releaseLayer(i);
        throw;
    }
}

K3Model::LayerTimes K3Model::forwardLayer(std::int64_t i, Stream& stream, TinyK3State& state, TinyK3Capture& capture) {
    using namespace tensor;
    const bool sinkWantsLayer = activationSink != nullptr && activationSink->wantsLayer(i);
    // The recorded stages take one position and expose no intermediate tensors, so several rows,
    // diagnostic capture or a sink that wants this layer all need the full graph.
    if (planSteps && stream.hidden.shape(0) == 1 && !captureDiagnosticTensors && !sinkWantsLayer) {
        return forwardLayerPlanned(i, stream, state, capture);
    }
    const auto t0 = Clock::now();
    const float eps = config.rmsNormEps;
    const std::int64_t blockSize = config.attnResBlockSize;
    TinyK3AttentionWeights a = source.attentionWeights(i);
    try {
        const bool sinkWants = activationSink != nullptr && activationSink->wantsLayer(i);
        NamedTensors named;
        // Records a tensor only for a sink that wants the layer; otherwise nothing extra is kept
        // alive. The values go to the sink at the end of the layer.
        auto name = [&](const char* what, const array& value) {
            if (sinkWants) named.emplace_back(what, value);
        };
        name("input_hidden", stream.hidden);
        if (stream.blocks) name("block_residual_in", *stream.blocks);

        std::optional<array> partial = stream.hidden;
        // At the first layer no block exists yet, so the embedding goes to the norm unmixed.
        if (stream.blocks && stream.blocks->shape(1) >= 1) {
            auto [mixed, p] = K3AttnRes::mix(*partial, stream.blocks, a.selfAttentionResScore, eps);
            stream.hidden = mixed;
            if (captureDiagnosticTensors) capture.attnResProbabilities.push_back(p);
            name("attn_res_pre.output", mixed);
            name("attn_res_pre.probs", p);
        }
        // Must follow the mix and precede the join: the mix reads the blocks completed earlier,
        // and the emptied partial makes the attention output start a new sum.
        if (blockSize != 0 && i % blockSize == 0) {
            const array closed = expand_dims(*partial, 1);
            stream.blocks = stream.blocks ? concatenate({*stream.blocks, closed}, 1) : closed;
            partial.reset();
            name("block_residual_out", *stream.blocks);
        }
        const array x = QwenNorm::rmsNorm(stream.hidden, a.inputLayerNorm, eps);
        name("input_layernorm", x);

        // The state arrays are collected so that both evaluations below include them; the state
        // map already refers to them.
        std::vector<array> attentionState;
        std::optional<array> o;
        if (a.kda) {
            std::optional<K3KDA::State> previous;
            if (const auto found = state.kda.find(i); found != state.kda.end()) previous = found->second;
            K3KDA::Result result = K3KDA::forward(x, *a.kda, config.kdaNumHeads, config.kdaHeadDim,
                                                  config.kdaGateLowerBound, previous, eps, false);
            state.kda.insert_or_assign(i, result.state);
            attentionState = {result.state.convQ, result.state.convK, result.state.convV, result.state.recurrent};
            if (sinkWants) nameKDA(named, result.trace);
            o = result.output;
        } else if (a.mla) {
            std::optional<array> latents;
            std::optional<array> sharedKeys;
            if (const auto found = state.mla.find(i); found != state.mla.end()) {
                const K3MLA::State cached = found->second.state();
                latents = cached.normalizedLatents;
                sharedKeys = cached.sharedKeys;
            }
            // A sink forces the expanded form and asks for a trace; apart from that, only the
            // testing flag selects it.
            const bool expanded = useExpandedMLAReferenceForTesting || sinkWants;
            K3MLA::Result result = K3MLA::forward(x, *a.mla, config, latents, sharedKeys, expanded, sinkWants);
            // The forward returns the cache as whole arrays, so the entry is rebuilt around them.
            // A later planned step copies them into growing storage at its first append.
            state.mla.insert_or_assign(i, K3LatentCache(result.state));
            attentionState = {result.state.normalizedLatents, result.state.sharedKeys};
            if (sinkWants && result.trace) nameMLA(named, *result.trace);
            o = result.output;
        } else {
            throw TinyK3Error::configuration(layerText(i) + " has neither KDA nor MLA weights");
        }
        name("attention_output", *o);
        // At a block boundary partial is empty and the attention output alone becomes the sum.
        const array joined = partial ? add(*partial, *o) : *o;
        name("prefix_sum_after_attention", joined);

        const auto t1 = Clock::now();
        {
            // Forces the attention half to finish before its weights are released. The named
            // tensors are included because they too may still depend on those weights.
            std::vector<array> barrier = attentionState;
            barrier.push_back(joined);
            for (const auto& entry : named) barrier.push_back(entry.second);
            tensor::eval(barrier);
        }
        const double barrierSeconds = secondsSince(t1);

        source.releaseAttention(i);
        TinyK3FeedForwardWeights f = source.feedForwardWeights(i);

        // Not guarded like the mix before attention: with a nonzero block size, layer 0 has
        // already closed a block by this point. The mix again feeds only the norm, while joined
        // remains the sum.
        auto [mixed, p] = K3AttnRes::mix(joined, stream.blocks, f.mlpResScore, eps);
        stream.hidden = mixed;
        if (captureDiagnosticTensors) capture.attnResProbabilities.push_back(p);
        name("attn_res_mlp.output", mixed);
        name("attn_res_mlp.probs", p);
        const array y = QwenNorm::rmsNorm(stream.hidden, f.postAttentionLayerNorm, eps);
        name("post_attention_layernorm", y);

        std::optional<array> v;
        std::optional<std::vector<std::vector<std::int64_t>>> selectedIds;
        if (f.dense) {
            v = K3MLP::dense(y, *f.dense, config);
        } else if (f.moe) {
            // routedExperts_ is passed in so that the scratch forward asked it to keep is reused
            // by every routed layer of a prompt.
            K3MoE::Result result = K3MoE::forward(y, *f.moe, expertBackend, i, config, &routedExperts_, sinkWants);
            const K3Router::Selection& selection = result.trace.selection;
            if (captureDiagnosticTensors) {
                capture.routerLogits.push_back(selection.logits);
                capture.routerScoresForChoice.push_back(selection.scoresForChoice);
                capture.routerTopKIds.push_back(selection.ids);
                capture.routerTopKWeights.push_back(selection.weights);
            }
            capture.routerRelativeMargins.push_back(selection.relativeMargins);
            for (const double margin : selection.relativeMargins) {
                stream.minimumMargin = std::fmin(stream.minimumMargin, margin);
            }
            if (sinkWants) {
                nameMoE(named, result.trace);
                selectedIds = selection.ids;
            }
            v = result.output;
        } else {
            throw TinyK3Error::configuration(layerText(i) + " has neither an MLP nor a MoE block");
        }
        name("feed_output", *v);

        // The residual adds to joined, not to the mixed value that was normalised for this half.
        stream.hidden = add(joined, *v);
        {
            // Completes the layer's result before releaseLayer, so the next layer does not start
            // from a graph that needs these weights.
            std::vector<array> end = attentionState;
            end.push_back(stream.hidden);
            tensor::eval(end);
        }
        if (captureDiagnosticTensors) capture.layerOutputs.push_back(stream.hidden);
        if (sinkWants) {
            // The sink is served before releaseLayer, because feed-forward tensors named after the
            // barrier may not have been evaluated yet.
            activationSink->capture(i, "layer_output", stream.hidden);
            for (const auto& [what, value] : named) activationSink->capture(i, what, value);
            if (selectedIds) activationSink->note(i, "moe.selected_expert_ids", *selectedIds);
        }
        const double layerSeconds = secondsSince(t0);
        source.releaseLayer(i);
        return LayerTimes{layerSeconds, barrierSeconds};
    } catch (...) {
        source.releaseLayer(i);
        throw;
    }
}

// Processes ids as the next positions after those already in state, and updates state in place. A
// throw does not roll it back: layers that ran before it have already advanced.
TinyK3Capture K3Model::forward(const std::vector<std::int64_t>& ids, TinyK3State& state) {
    TinyK3Capture capture;
    // The routed products' task blocks and prepared input rows are kept over every layer of a
    // prefill, and given back when the forward ends, however it ends.
    struct KeptRoutedScratch {
        RoutedExpertStep& step;
        ~KeptRoutedScratch() {
            step.keepTaskBlocks(0);
            step.keepPreparedRows(0);
        }
    } const keptRoutedScratch{routedExperts_};
    // Only a prompt of several ids keeps scratch between layers; a single id sets both limits to
    // 0. The guard above is declared first so that it covers these calls too.
    const bool prompt = ids.size() > 1;
    routedExperts_.keepTaskBlocks(prompt ? static_cast<std::size_t>(prefillTaskBlockBytes) : 0);
    routedExperts_.keepPreparedRows(prompt ? static_cast<std::size_t>(prefillPreparedRowBytes) : 0);
    capture.embedding = source.embeddingRows(ids);
    Stream stream{capture.embedding, std::nullopt};
    std::vector<double> layerSeconds;
    std::vector<double> reclaimSeconds;
    std::vector<double> barrierSeconds;
    // Shared by the normal and the failing exit. After a failure the published lists cover only
    // the layers that completed.
    auto publishTimes = [&] {
        lastLayerSeconds = layerSeconds;
        lastLayerReclaimSeconds = reclaimSeconds;
        lastLayerAttentionBarrierSeconds = barrierSeconds;
    };
    // A decode position's kernel calls follow its expert reads as they land from the pipeline's
    // deep queue: the pool's idle workers poll briefly between them instead of parking at once.
    std::optional<tensor::detail::ParallelBurst> burst;
    // The optional lives to the end of forward, so the burst also covers the final norm and the
    // logits.
    if (ids.size() == 1) burst.emplace();
    try {
        for (std::int64_t i = 0; i < config.numHiddenLayers; ++i) {
            LayerTimes times;
            try {
                times = forwardLayer(i, stream, state, capture);
            } catch (...) {
                // A failed layer is a boundary too: the reclaimer runs once before the exception
                // moves on, though its time is not recorded.
                if (layerBoundaryMemoryReclaimer) layerBoundaryMemoryReclaimer();
                throw;
            }
            // Timed apart from the layer, so that trimming cost does not inflate layerSeconds.
            const auto reclaimStart = Clock::now();
            if (layerBoundaryMemoryReclaimer) layerBoundaryMemoryReclaimer();
            reclaimSeconds.push_back(secondsSince(reclaimStart));
            layerSeconds.push_back(times.layerSeconds);
            barrierSeconds.push_back(times.barrierSeconds);
            if (onLayerCompleted) onLayerCompleted(i, times.layerSeconds);
        }
    } catch (...) {
        // The layers' weights are arrays over their reads in place: the pass returns once the work
        // it queued has let go of them.
        settleFailedPass();
        publishTimes();
        throw;
    }
    publishTimes();

    // The output has its own mix over the completed blocks and the last open sum, with a score
    // that belongs to no layer.
    auto [final, p] = K3AttnRes::mix(stream.hidden, stream.blocks, source.outputAttnResScore(), config.rmsNormEps);
    if (captureDiagnosticTensors) capture.attnResProbabilities.push_back(p);
    capture.outputAttnRes = final;
    capture.finalNorm = QwenNorm::rmsNorm(final, source.finalNormWeight(), config.rmsNormEps);
    capture.finalNorm.eval();
    const int rows = capture.finalNorm.shape(0);
    // Only the last position needs logits: for 5 rows the slice is row 4 to 5. The single row also
    // lets logits use its half-precision path.
    const tensor::array last = tensor::slice(capture.finalNorm, {rows - 1, 0}, {rows, capture.finalNorm.shape(1)});
    capture.logits = logits(last);
    capture.greedyTokenId = greedyChoice(capture.logits);
    // Without any routed margin the minimum is still infinite and is reported as 0.0, so a zero
    // here does not by itself mean a tie in routing.
    capture.minimumRelativeRoutingMargin = std::isfinite(stream.minimumMargin) ? stream.minimumMargin : 0.0;
    return capture;
}

}  // namespace corvane
