// The float64 reference of the whole Kimi K3 network, built from the operator reference: embedding
// rows, block attention residuals, KDA or MLA attention, dense or latent mixture-of-experts
// feed-forward (routed experts as plain matrices), the final mix and norm and the output head.
// Plain doubles only; nothing of the array library or of the K3 model code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kimi-k3/reference/K3Reference.hpp"

namespace corvane::k3reference {

struct ModelSettings {
    double eps = 1e-6;
    std::int64_t attnResBlockSize = 0;
    std::int64_t kdaHeads = 0;
    std::int64_t kdaHeadDim = 0;
    std::int64_t kdaKernel = 0;
    std::optional<double> kdaGateLowerBound;
    std::int64_t nopeDim = 0;
    std::int64_t ropeDim = 0;
    std::int64_t valueDim = 0;
    std::int64_t latentRank = 0;
    bool mlaUseOutputGate = false;
    std::int64_t expertsPerToken = 0;
    bool renormalize = false;
    double routedScalingFactor = 1;
    bool latentMoEUseNorm = false;
    double situBeta = 1;
    std::optional<double> situLinearBeta;
};

struct DenseMLPWeights {
    Matrix gateProj, upProj;  // [m, h]
    Matrix downProj;          // [h, m]
};

struct LatentMoEWeights {
    Matrix gateWeight;               // [E, h]
    std::vector<double> bias;        // [E]
    Matrix routedDownProj;           // [L, h]
    Matrix routedUpProj;             // [h, L]
    std::vector<double> routedNorm;  // [L]
    DenseMLPWeights shared;          // on the hidden row
    std::vector<Matrix> w1, w3;      // per expert [I, L]
    std::vector<Matrix> w2;          // per expert [L, I]
    // When w1 is empty: expert e's projection (1, 2 or 3 for w1, w2, w3), read on demand.
    std::function<Matrix(std::int64_t expert, int projection)> loadExpert;
};

struct LayerWeights {
    std::vector<double> inputLayerNorm, selfAttentionResScore;
    std::vector<double> postAttentionLayerNorm, mlpResScore;
    // The epsilon of this layer's input and post-attention norms, when it is not the model's.
    std::optional<double> normEpsilon;
    std::optional<KDAWeights> kda;
    std::optional<MLAWeights> mla;
    std::optional<DenseMLPWeights> dense;
    std::optional<LatentMoEWeights> moe;
};

struct ModelWeights {
    Matrix embedding;  // [V, h]
    std::vector<LayerWeights> layers;
    std::vector<double> outputAttnResScore, finalNorm;
    Matrix lmHead;  // [V, h]
};

struct ModelState {
    std::map<std::int64_t, KDAState> kda;
    std::map<std::int64_t, MLACache> mla;
};

struct ForwardResult {
    std::vector<double> logits;  // of the last position
    std::int64_t greedyTokenId = 0;
    std::vector<std::vector<std::vector<std::int64_t>>> routedIds;  // per MoE layer, per row
    double minimumRoutingMargin = 0;                                // 0 without MoE layers
    double topGap = 0;                                              // largest logit minus the second largest
    // When asked for: each layer's named intermediates under "layer%02d.<name>" (input_hidden,
    // attn_res_pre.output, attn_res_pre.probs, input_layernorm, attention_output,
    // prefix_sum_after_attention, attn_res_mlp.output, attn_res_mlp.probs, post_attention_layernorm,
    // feed_output, layer_output), and "final_norm".
    std::map<std::string, Matrix> intermediates;
};

// Softmax mix of the completed blocks and the current one (last), each scored by its RMS-normalised
// dot product with the score vector. The weights [T, blocks + 1] go to `probabilities` when given.
Matrix attnResMix(const Matrix& current, const std::vector<Matrix>& blocks, const std::vector<double>& score,
                  double eps, Matrix* probabilities = nullptr);

Matrix denseMLP(const Matrix& x, const DenseMLPWeights& w, const ModelSettings& s);

struct MoEResult {
    Matrix output;
    RouterChoice choice;
};
MoEResult latentMoE(const Matrix& x, const LatentMoEWeights& w, const ModelSettings& s);

// One forward over ids, carrying the attention states between calls.
ForwardResult forward(const std::vector<std::int64_t>& ids, const ModelWeights& weights, const ModelSettings& s,
                      ModelState& state, bool recordIntermediates = false);

}  // namespace corvane::k3reference
