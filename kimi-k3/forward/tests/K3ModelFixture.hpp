// A seeded K3 model for the forward tests: the same weights as arrays behind a recording weight
// source and as routed-expert tiles, and as doubles for the float64 reference model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "experts/testing/MatrixExpertTiles.hpp"
#include "kimi-k3/model/K3WeightSource.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "kimi-k3/reference/K3ReferenceModel.hpp"

namespace corvane::testing {

// Each MoE layer's routed experts as MXFP4 tiles in memory; one layer may be made to fail as a
// failed read does, when its tiles are asked for.
class DenseExpertBackend : public MatrixExpertTiles {
public:
    std::optional<std::int64_t> failOnLayer;

    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;
};

// Hands out resident layers and records every call in order.
class RecordingWeightSource : public K3WeightSource {
public:
    TinyK3Config configuration;
    tensor::array embedding = tensor::array(0.0f);
    tensor::array lmHead = tensor::array(0.0f);
    tensor::array outputScore = tensor::array(0.0f);
    tensor::array finalNorm = tensor::array(0.0f);
    std::vector<TinyK3LayerWeights> layers;
    std::vector<std::string> calls;
    std::optional<std::int64_t> failFeedForwardOf;

    const TinyK3Config& config() const override { return configuration; }
    tensor::array embeddingRows(const std::vector<std::int64_t>& ids) override;
    TinyK3LayerWeights layerWeights(std::int64_t layer) override;
    TinyK3AttentionWeights attentionWeights(std::int64_t layer) override;
    TinyK3FeedForwardWeights feedForwardWeights(std::int64_t layer) override;
    void releaseAttention(std::int64_t layer) override;
    void releaseLayer(std::int64_t layer) override;
    tensor::array outputAttnResScore() override { return outputScore; }
    tensor::array finalNormWeight() override { return finalNorm; }
    tensor::array lmHeadRows(std::int64_t first, std::int64_t count) override;
};

struct SeededK3Model {
    TinyK3Config config;
    RecordingWeightSource source;
    DenseExpertBackend backend;
    k3reference::ModelWeights reference;
    k3reference::ModelSettings settings;
};

// The small geometry of the operator tests over the given layer kinds.
SeededK3Model seededK3Model(const TinyK3Config& config, std::uint32_t seed);

}  // namespace corvane::testing
