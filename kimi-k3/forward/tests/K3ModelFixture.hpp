// A seeded K3 model for the forward tests: the same weights as arrays behind a recording weight
// source and dense routed-expert backend, and as doubles for the float64 reference model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "experts/backend/RoutedExpertBackend.hpp"
#include "kimi-k3/model/K3WeightSource.hpp"
#include "kimi-k3/model/testing/K3TestWeights.hpp"
#include "kimi-k3/reference/K3ReferenceModel.hpp"

namespace corvane::testing {

// Dense experts per MoE layer answering from memory as [T, k, out].
class DenseExpertBackend : public RoutedExpertBackend {
public:
    struct Experts {
        std::vector<tensor::array> w1, w2, w3;
    };
    std::vector<std::optional<Experts>> layers;
    std::optional<std::int64_t> failOnLayer;

    tensor::array runProjection(const tensor::array& input, std::int64_t layer, ExpertProjection projection,
                                const ExpertSelection& selection) override;
    void prefetch(std::int64_t, const std::vector<ExpertProjection>&, const ExpertSelection&) override {}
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
