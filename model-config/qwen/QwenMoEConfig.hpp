// The configuration of a plain Qwen MoE checkpoint in the layout of the mlx-lm conversion tools:
// its "config.json" decoded with defaults for the optional keys, refusing any RoPE scaling rule,
// another model type, or router quantization overrides that are missing or disagree. Refusals are
// the configuration case of TinyK3Error; the platform's read and decode errors pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct QwenMoEConfig {
    std::string modelType;
    std::int64_t hiddenSize = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t numKeyValueHeads = 0;
    std::int64_t headDim = 0;
    float rmsNormEps = 0;
    float ropeTheta = 0;
    std::int64_t vocabSize = 0;
    bool tieWordEmbeddings = false;
    std::int64_t intermediateSize = 0;
    std::int64_t moeIntermediateSize = 0;
    std::int64_t numExperts = 0;
    std::int64_t numExpertsPerToken = 0;
    bool normTopKProb = true;
    std::int64_t decoderSparseStep = 1;
    std::vector<std::int64_t> mlpOnlyLayers;
    std::int64_t quantGroupSize = 64;
    std::int64_t quantBits = 4;
    std::int64_t routerGroupSize = 64;
    std::int64_t routerBits = 8;

    friend bool operator==(const QwenMoEConfig&, const QwenMoEConfig&) = default;

    // Reads "<directory>/config.json", decodes it and checks the model type and the quantization
    // block with its per-layer router overrides.
    static QwenMoEConfig load(const std::string& directory);
    // The document alone: required keys, defaults, the RoPE refusal; the quantization fields keep
    // their defaults (64, 4, 64, 8). A wrongly typed or missing key is the platform's StrictReadError.
    static QwenMoEConfig decode(std::string_view bytes);
    // The first 17 fields under their keys, in field order.
    nlohmann::ordered_json encode() const;

    bool isMoELayer(std::int64_t layer) const;
    std::int64_t queriesPerKeyValueHead() const;
    float attentionScale() const;
    std::string expertProjectionSummary() const;
};

// The three projections of a routed expert.
enum class QwenExpertProjection { gateProj, upProj, downProj };

inline constexpr QwenExpertProjection allQwenExpertProjections[] = {
    QwenExpertProjection::gateProj, QwenExpertProjection::upProj, QwenExpertProjection::downProj};

std::string_view projectionName(QwenExpertProjection projection);  // "gate_proj", "up_proj", "down_proj"
std::string_view shortName(QwenExpertProjection projection);       // "w1", "w3", "w2"
std::optional<QwenExpertProjection> projectionFromName(std::string_view name);

// Tensor names of the checkpoint; layer indices are zero-based, written in decimal.
namespace QwenTensors {
inline constexpr std::string_view embedTokens = "model.embed_tokens";
inline constexpr std::string_view finalNorm = "model.norm.weight";
inline constexpr std::string_view lmHead = "lm_head";
std::string layerPrefix(std::int64_t layer);
std::string inputLayerNormName(std::int64_t layer);
std::string postAttentionLayerNormName(std::int64_t layer);
std::string attentionName(std::int64_t layer, std::string_view part);
std::string queryNormName(std::int64_t layer);
std::string keyNormName(std::int64_t layer);
std::string routerName(std::int64_t layer);
std::string switchMLPPrefix(std::int64_t layer, QwenExpertProjection projection);
}  // namespace QwenTensors

}  // namespace corvane
