// The one way weights reach the K3 model. A forward pass calls, in this order: embeddingRows
// once; per layer i ascending attentionWeights(i), releaseAttention(i), feedForwardWeights(i),
// releaseLayer(i) (releaseLayer also after a failure once the attention half was handed out);
// then outputAttnResScore, finalNormWeight, and lmHeadRows in chunks from row 0 to the
// vocabulary's end. Every pass walks all layers again. layerWeights serves callers that need a
// whole layer at once. Refusals are TinyK3Error values or the errors of the layers below.
#pragma once

#include <cstdint>
#include <vector>

#include "kimi-k3/model/K3LayerWeights.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class K3WeightSource {
public:
    virtual ~K3WeightSource() = default;

    virtual const TinyK3Config& config() const = 0;
    // [T, h]: row t is the embedding of ids[t].
    virtual tensor::array embeddingRows(const std::vector<std::int64_t>& ids) = 0;
    virtual TinyK3LayerWeights layerWeights(std::int64_t layer) = 0;
    virtual TinyK3AttentionWeights attentionWeights(std::int64_t layer) = 0;
    virtual TinyK3FeedForwardWeights feedForwardWeights(std::int64_t layer) = 0;
    // The attention half of the layer is no longer needed.
    virtual void releaseAttention(std::int64_t layer) = 0;
    // Nothing of the layer is needed any more.
    virtual void releaseLayer(std::int64_t layer) = 0;
    // [h] score vector of the final residual mix.
    virtual tensor::array outputAttnResScore() = 0;
    // [h] weight of the final RMS norm.
    virtual tensor::array finalNormWeight() = 0;
    // [count, h] rows first ..< first + count of the output head.
    virtual tensor::array lmHeadRows(std::int64_t first, std::int64_t count) = 0;
};

}  // namespace corvane
