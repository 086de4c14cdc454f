/*
 * Builds a complete in-memory record for each layer of the checkpoint while the constructor runs,
 * then serves those records from layers_. Each pass of the constructor's loop picks the attention
 * form and the feed-forward form from the configuration, reads their tensors by name, adds the
 * scores and norms that both forms share, and appends the record. The three per-layer getters go
 * through layerRecord, which checks the index, while embedding and head rows are fetched from
 * file_ on each call. A failed read or check throws out of the constructor, so no partly loaded
 * object exists.
 */
#include "kimi-k3/forward/testing/TinyK3Weights.hpp"

#include <filesystem>

#include "kimi-k3/operators/K3KDA.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

namespace {

// norm × projection flattened; a pair that cannot be combined element-wise is refused.
tensor::array residualScore(const SafetensorsFile& file, const std::string& normName, const std::string& projName) {
    // A projection stored as {1, 8} flattens to {8} and pairs with a norm of {8}, giving one score
    // vector of 8 values. The rank is tested before the norm's shape(0) is read, so a norm of {1,
    // 8} is refused too, although it has the same number of values. The error names the norm
    // tensor and gives the projection's flattened length as the expected shape.
    const tensor::array norm = file.array(normName);
    const tensor::array projection = tensor::flatten(file.array(projName));
    if (norm.ndim() != 1 || norm.shape(0) != projection.shape(0)) {
        std::vector<std::int64_t> expected{projection.shape(0)};
        std::vector<std::int64_t> actual(norm.shape().begin(), norm.shape().end());
        throw TinyK3Error::shapeMismatch(normName, expected, actual);
    }
    return tensor::multiply(norm, projection);
}

// Brings a convolution weight to one row of taps per channel: with a kernel of 4, a {32, 1, 4}
// tensor of 128 values becomes {32, 4}. Testing kernel < 1 first keeps the remainder from dividing
// by zero. In the reported shape, -1 stands for the free row count.
tensor::array convolutionTaps(const SafetensorsFile& file, const std::string& name, std::int64_t kernel) {
    const tensor::array taps = file.array(name);
    if (kernel < 1 || taps.size() % static_cast<std::size_t>(kernel) != 0) {
        throw TinyK3Error::shapeMismatch(name, {-1, kernel},
                                         std::vector<std::int64_t>(taps.shape().begin(), taps.shape().end()));
    }
    return tensor::reshape(taps, {-1, static_cast<int>(kernel)});
}

}  // namespace

TinyK3Weights::TinyK3Weights(const std::string& folder, TinyK3Config config)
    : file_(SafetensorsFile::open((std::filesystem::path(folder) / "model.safetensors").string())),
      config_(std::move(config)) {
    const SafetensorsFile& f = file_;
    // The loop reads config_, not the parameter, which has already been moved from.
    for (std::int64_t i = 0; i < config_.numHiddenLayers; ++i) {
        const std::string l = "language_model.model.layers." + std::to_string(i);
        const std::string a = l + ".self_attn";
        const std::string m = l + ".block_sparse_moe";
        // Scalar zeros fill the score and norm members until the four assignments at the end of
        // the pass replace them. Of the empty members in each half, just one is set, and that
        // tells which form the layer has.
        TinyK3LayerWeights layer{TinyK3AttentionWeights{tensor::array(0.0f), tensor::array(0.0f), {}, {}},
                                 TinyK3FeedForwardWeights{tensor::array(0.0f), tensor::array(0.0f), {}, {}}};
        if (config_.isKDALayer(i)) {
            const std::int64_t kernel = config_.kdaShortConvKernelSize;
            // Every tensor is read in its own statement, so the statement order decides which
            // missing tensor is reported first. Keep it when adding or moving a read.
            auto q = f.array(a + ".q_proj.weight");
            auto k = f.array(a + ".k_proj.weight");
            auto v = f.array(a + ".v_proj.weight");
            auto qc = convolutionTaps(f, a + ".q_conv1d.weight", kernel);
            auto kc = convolutionTaps(f, a + ".k_conv1d.weight", kernel);
            auto vc = convolutionTaps(f, a + ".v_conv1d.weight", kernel);
            auto fa = f.array(a + ".f_a_proj.weight");
            auto fb = f.array(a + ".f_b_proj.weight");
            auto b = f.array(a + ".b_proj.weight");
            auto g = f.array(a + ".g_proj.weight");
            // The record keeps the result of resolveALog for the configured head count and head
            // dimension, not the tensor as stored.
            auto aLog = K3KDA::resolveALog(f.array(a + ".A_log"), config_.kdaNumHeads, config_.kdaHeadDim);
            auto dt = f.array(a + ".dt_bias");
            auto norm = f.array(a + ".o_norm.weight");
            auto o = f.array(a + ".o_proj.weight");
            layer.attention.kda = K3KDA::Weights{q, k, v, qc, kc, vc, fa, fb, b, g, aLog, dt, norm, o, {}};
        } else {
            auto qa = f.array(a + ".q_a_proj.weight");
            auto qaNorm = f.array(a + ".q_a_layernorm.weight");
            auto qb = f.array(a + ".q_b_proj.weight");
            auto kva = f.array(a + ".kv_a_proj_with_mqa.weight");
            auto kvaNorm = f.array(a + ".kv_a_layernorm.weight");
            auto kvb = f.array(a + ".kv_b_proj.weight");
            auto g = f.array(a + ".g_proj.weight");
            auto o = f.array(a + ".o_proj.weight");
            layer.attention.mla = K3MLA::Weights{qa, qaNorm, qb, kva, kvaNorm, kvb, g, o};
        }
        // This choice does not depend on the attention choice above, so either attention form can
        // meet either feed-forward form. Dense weights lie under ".mlp", the others under
        // ".block_sparse_moe".
        if (config_.isDenseLayer(i)) {
            auto gate = f.array(l + ".mlp.gate_proj.weight");
            auto up = f.array(l + ".mlp.up_proj.weight");
            auto down = f.array(l + ".mlp.down_proj.weight");
            layer.feedForward.dense = K3MLP::DenseWeights{gate, up, down};
        } else {
            auto gate = f.array(m + ".gate.weight");
            auto bias = f.array(m + ".gate.e_score_correction_bias");
            // The five projections are loaded as stacks by a name prefix without ".weight", then
            // moved into K3Projection::mxfp4, so these locals must not be used after the record is
            // built.
            auto routedDown = f.loadExpertStack(m + ".routed_expert_down_proj", std::nullopt);
            auto routedUp = f.loadExpertStack(m + ".routed_expert_up_proj", std::nullopt);
            auto routedNorm = f.array(m + ".routed_expert_norm.weight");
            auto sharedGate = f.loadExpertStack(m + ".shared_experts.gate_proj", std::nullopt);
            auto sharedUp = f.loadExpertStack(m + ".shared_experts.up_proj", std::nullopt);
            auto sharedDown = f.loadExpertStack(m + ".shared_experts.down_proj", std::nullopt);
            layer.feedForward.moe =
                K3MoE::Weights{gate,
                               bias,
                               K3Projection::mxfp4(std::move(routedDown)),
                               K3Projection::mxfp4(std::move(routedUp)),
                               routedNorm,
                               {K3Projection::mxfp4(std::move(sharedGate)), K3Projection::mxfp4(std::move(sharedUp)),
                                K3Projection::mxfp4(std::move(sharedDown))}};
        }
        // These four tensors exist for every layer whatever its forms, and they overwrite the
        // scalar zeros set above.
        layer.attention.selfAttentionResScore =
            residualScore(f, l + ".self_attention_res_norm.weight", l + ".self_attention_res_proj.weight");
        layer.feedForward.mlpResScore = residualScore(f, l + ".mlp_res_norm.weight", l + ".mlp_res_proj.weight");
        layer.attention.inputLayerNorm = f.array(l + ".input_layernorm.weight");
        layer.feedForward.postAttentionLayerNorm = f.array(l + ".post_attention_layernorm.weight");
        // Layers are appended in index order and only when complete, so the position in layers_ is
        // the layer number that layerRecord looks up.
        layers_.push_back(std::move(layer));
    }
    outputAttnResScore_ = residualScore(f, "language_model.model.output_attn_res_norm.weight",
                                        "language_model.model.output_attn_res_proj.weight");
    finalNormWeight_ = f.array("language_model.model.norm.weight");
    // The embedding and head are not loaded here, so only their presence is checked; a checkpoint
    // lacking either is refused now instead of at the first row read. One message names both.
    if (!f.contains(embeddingName) || !f.contains(lmHeadName)) {
        throw TinyK3Error::missingTensor(std::string(embeddingName) + " / " + lmHeadName);
    }
}

const TinyK3LayerWeights& TinyK3Weights::layerRecord(std::int64_t layer) const {
    // With 4 layers, 0 to 3 pass, while -1 and 4 throw. The size is cast to signed so that -1
    // compares as negative instead of as a huge unsigned value.
    if (layer < 0 || layer >= static_cast<std::int64_t>(layers_.size())) {
        throw TinyK3Error::configuration("layer " + std::to_string(layer) + " requested but the checkpoint has " +
                                         std::to_string(layers_.size()));
    }
    return layers_[static_cast<std::size_t>(layer)];
}

tensor::array TinyK3Weights::embeddingRows(const std::vector<std::int64_t>& ids) {
    return file_.rows(embeddingName, ids);
}

// Returned by value, so a caller that assigns to members of its record leaves layers_ unchanged.
TinyK3LayerWeights TinyK3Weights::layerWeights(std::int64_t layer) { return layerRecord(layer); }

TinyK3AttentionWeights TinyK3Weights::attentionWeights(std::int64_t layer) { return layerRecord(layer).attention; }

TinyK3FeedForwardWeights TinyK3Weights::feedForwardWeights(std::int64_t layer) {
    return layerRecord(layer).feedForward;
}

tensor::array TinyK3Weights::lmHeadRows(std::int64_t first, std::int64_t count) {
    return file_.rowRange(lmHeadName, first, count);
}

}  // namespace corvane
