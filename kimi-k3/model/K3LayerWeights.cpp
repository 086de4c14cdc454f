/*
 * Flattens the weight records into plain lists of arrays. A half's list starts with its two
 * vectors and gains the arrays of whichever optional records are present, so its length depends on
 * the layer kind. Projections contribute one or two arrays each, according to how they are stored.
 */
#include "kimi-k3/model/K3LayerWeights.hpp"

namespace corvane {

std::vector<tensor::array> K3KDA::Weights::arrays() const {
    return {qProj, kProj, vProj, qConv, kConv, vConv, fAProj, fBProj, bProj, gProj, aLog, dtBias, oNormWeight, oProj};
}

std::vector<tensor::array> K3MLA::Weights::arrays() const {
    return {qAProj, qALayerNorm, qBProj, kvAProjWithMQA, kvALayerNorm, kvBProj, gProj, oProj};
}

K3MLP::QuantizedWeights K3MLP::QuantizedWeights::fromDense(tensor::array gate, tensor::array up, tensor::array down) {
    return {K3Projection::dense(std::move(gate)), K3Projection::dense(std::move(up)),
            K3Projection::dense(std::move(down))};
}

std::vector<tensor::array> TinyK3AttentionWeights::arrays() const {
    std::vector<tensor::array> all{inputLayerNorm, selfAttentionResScore};
    if (kda) {
        const auto part = kda->arrays();
        all.insert(all.end(), part.begin(), part.end());
        // The prepared rows are not part of what kda->arrays() returns, so they are added here;
        // when none were prepared this adds nothing.
        all.insert(all.end(), kda->convolutionRows.begin(), kda->convolutionRows.end());
    }
    if (mla) {
        const auto part = mla->arrays();
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<tensor::array> TinyK3FeedForwardWeights::arrays() const {
    std::vector<tensor::array> all{postAttentionLayerNorm, mlpResScore};
    if (dense) {
        all.insert(all.end(), {dense->gateProj, dense->upProj, dense->downProj});
    }
    if (moe) {
        all.insert(all.end(), {moe->gateWeight, moe->correctionBias, moe->routedNorm});
        // Five dense projections add 5 arrays and five coded ones 10, so a position past the
        // routed norm does not identify a field by itself.
        const auto projections = projectionArrays(
            {moe->routedDownProj, moe->routedUpProj, moe->shared.gateProj, moe->shared.upProj, moe->shared.downProj});
        all.insert(all.end(), projections.begin(), projections.end());
    }
    return all;
}

std::vector<tensor::array> TinyK3FeedForwardWeights::projectionArrays(const std::vector<K3Projection>& projections) {
    std::vector<tensor::array> all;
    for (const auto& projection : projections) {
        const auto part = projection.arrays();
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

}  // namespace corvane
