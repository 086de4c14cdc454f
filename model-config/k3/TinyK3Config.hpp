// The configuration of the Kimi K3 family, read from the "text_config" object of its
// "config.json" (KDA settings in "text_config.linear_attn_config"). One variant of the
// architecture is implemented; every other is refused (TinyK3Error) with a sentence naming the
// setting.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct TinyK3Config {
    std::int64_t hiddenSize = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t vocabSize = 0;
    float rmsNormEps = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t firstKDenseReplace = 0;
    float situBeta = 0;
    std::optional<float> situLinearBeta;
    std::int64_t attnResBlockSize = 0;
    std::set<std::int64_t> kdaLayers;            // counted from 1
    std::set<std::int64_t> fullAttentionLayers;  // counted from 1
    std::int64_t kdaNumHeads = 0;
    std::int64_t kdaHeadDim = 0;
    std::int64_t kdaShortConvKernelSize = 0;
    bool kdaUseFullRankGate = false;
    std::optional<float> kdaGateLowerBound;
    std::int64_t qLoraRank = 0;
    std::int64_t kvLoraRank = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t qkNopeHeadDim = 0;
    std::int64_t qkRopeHeadDim = 0;
    std::int64_t vHeadDim = 0;
    bool mlaUseNope = false;
    bool mlaUseOutputGate = false;
    std::int64_t numExperts = 0;
    std::int64_t numExpertsPerToken = 0;
    std::int64_t numSharedExperts = 0;
    std::int64_t routedExpertHiddenSize = 0;
    std::int64_t moeIntermediateSize = 0;
    bool moeRenormalize = false;
    float routedScalingFactor = 0;
    bool latentMoEUseNorm = false;
    std::optional<std::int64_t> maximumPositionCount;

    friend bool operator==(const TinyK3Config&, const TinyK3Config&) = default;

    // Parses and checks "config.json"; a JSON parse failure is the platform reader's
    // StrictReadError, every refusal a TinyK3Error.
    static TinyK3Config load(std::string_view bytes);
    static TinyK3Config fromData(std::string_view bytes) { return load(bytes); }
    // "config.json" in the folder, read whole (a read failure is the platform's FileError).
    static TinyK3Config fromDirectory(const std::string& directory);

    // Readers over one JSON object, refusing with the configuration case.
    static std::int64_t requireInt(const nlohmann::json& object, std::string_view key);
    static float requireNumber(const nlohmann::json& object, std::string_view key);
    static bool requireBool(const nlohmann::json& object, std::string_view key);

    // Zero-based layer i is a KDA layer when i + 1 is listed.
    bool isKDALayer(std::int64_t layer) const { return layer < INT64_MAX && kdaLayers.count(layer + 1) != 0; }
    bool isDenseLayer(std::int64_t layer) const { return layer < firstKDenseReplace; }
    // qkNopeHeadDim + qkRopeHeadDim (loading refuses a sum outside the 64-bit range).
    std::int64_t qkHeadDim() const;
    // The layers that are multiples of attnResBlockSize, ascending.
    std::vector<std::int64_t> attentionResidualBlockStarts() const;
};

}  // namespace corvane
