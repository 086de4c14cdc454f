// The configuration of a Qwen4 checkpoint: its "config.json" (a vision-language wrapper with the
// language model's geometry in "text_config") read value by value from the untyped JSON tree,
// checked in a fixed order and refused with Qwen4Error at the first failing rule, plus the
// per-layer plan and the per-module quantization lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-config/qwen4/Qwen4Layers.hpp"
#include "model-config/qwen4/Qwen4Quantization.hpp"

namespace corvane {

struct Qwen4Config {
    std::string modelType;
    std::string architecture;
    std::string textModelType;
    std::int64_t hiddenSize = 0;
    std::int64_t vocabularySize = 0;
    std::int64_t numberOfLayers = 0;
    std::vector<Qwen4LayerKind> layerKinds;
    std::int64_t fullAttentionInterval = 0;
    float rmsNormEpsilon = 0;
    std::int64_t maximumPositionCount = 0;
    std::int64_t hyperConnectionCount = 0;
    std::int64_t hyperConnectionLowRank = 0;
    std::int64_t linearKeyHeadCount = 0;
    std::int64_t linearValueHeadCount = 0;
    std::int64_t linearKeyHeadDimension = 0;
    std::int64_t linearValueHeadDimension = 0;
    std::int64_t linearConvolutionKernel = 0;
    std::string outputGateType;
    std::string recurrentStateDType;
    std::int64_t attentionHeadCount = 0;
    std::int64_t keyValueHeadCount = 0;
    std::int64_t attentionHeadDimension = 0;
    double partialRotaryFactor = 0;
    double ropeTheta = 0;
    std::vector<std::int64_t> mropeSection;
    std::int64_t indexerHeadCount = 0;
    std::int64_t indexerKeyValueHeadCount = 0;
    std::int64_t indexerHeadDimension = 0;
    std::int64_t indexerCompressRatio = 0;
    std::int64_t indexerBudget = 0;
    std::int64_t routedExpertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t expertIntermediateSize = 0;
    std::int64_t sharedExpertIntermediateSize = 0;
    bool normalizedTopK = true;
    std::vector<std::int64_t> pleLayerIDs;
    std::int64_t pleEmbedDimension = 0;
    std::int64_t pleConvolutionKernel = 0;
    std::int64_t ngramSize = 0;
    std::int64_t headsPerNGram = 0;
    std::int64_t ngramVocabularySizeBase = 0;
    std::int64_t ngramVocabularyDivisor = 0;
    std::int64_t splitNGramParts = 0;
    std::int64_t ngramSeed = 1234;
    std::int64_t mtpLayerCount = 0;
    std::vector<Qwen4LayerKind> mtpLayerKinds;
    bool mtpUsesDedicatedEmbeddings = false;
    std::int64_t eosTokenID = 0;
    std::int64_t bosTokenID = 0;
    std::vector<std::int64_t> generationEOSTokenIDs;
    Qwen4QuantizationMap quantization;

    friend bool operator==(const Qwen4Config&, const Qwen4Config&) = default;

    static Qwen4Config load(std::string_view bytes);
    static Qwen4Config fromData(std::string_view bytes) { return load(bytes); }
    // Reads the whole file (a read failure is the platform's FileError, unchanged), then loads it.
    static Qwen4Config fromFile(const std::string& path);

    // Value readers over a parsed object whose dotted path is `path` ("" at the top level,
    // "text_config." inside it). Refusals are configuration "<path><key> is missing or not <kind>".
    static std::pair<const nlohmann::json&, std::string> requireObject(const nlohmann::json& object,
                                                                       const std::string& path, std::string_view key);
    static std::string requireString(const nlohmann::json& object, const std::string& path, std::string_view key);
    static std::vector<std::string> requireStringList(const nlohmann::json& object, const std::string& path,
                                                      std::string_view key);
    static bool requireBool(const nlohmann::json& object, const std::string& path, std::string_view key);
    static double requireNumber(const nlohmann::json& object, const std::string& path, std::string_view key);
    static std::int64_t requireInteger(const nlohmann::json& object, const std::string& path, std::string_view key);
    static std::vector<std::int64_t> requireIntegerList(const nlohmann::json& object, const std::string& path,
                                                        std::string_view key);
    static std::vector<std::int64_t> requireIntegerOrList(const nlohmann::json& object, const std::string& path,
                                                          std::string_view key);
    static std::int64_t requirePositiveInteger(const nlohmann::json& object, const std::string& path,
                                               std::string_view key);
    static std::optional<std::string> optionalString(const nlohmann::json& object, const std::string& path,
                                                     std::string_view key);
    static std::optional<bool> optionalBool(const nlohmann::json& object, const std::string& path,
                                            std::string_view key);
    static std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const std::string& path,
                                                       std::string_view key);
    // A number (not a boolean) with a whole value of magnitude below 9e15.
    static std::optional<std::int64_t> integerValue(const nlohmann::json& value);

    Qwen4LayerPlan layerSpecs(bool includeMTP) const;
    // layerSpecs with MTP layers exactly when the quantization has "mtp." overrides.
    Qwen4LayerPlan layerPlan() const;
    Qwen4LayerKind layerKind(std::int64_t layer) const;

    // Derived values; a result outside the 64-bit range is refused (configuration), never wrapped.
    std::int64_t hyperConnectionWidth() const;
    std::int64_t ngramHashHeadCount() const;
    std::int64_t ngramHeadDimension() const;
    std::int64_t pleLayerIndex() const;
    std::int64_t rotaryDimension() const;

    Qwen4Quantization layerModuleQuantization(std::int64_t layer, std::string_view module) const;
    Qwen4Quantization mtpModuleQuantization(std::optional<std::int64_t> mtpLayer, std::string_view module) const;
    Qwen4Quantization modelModuleQuantization(std::string_view module) const;
    Qwen4Quantization headQuantization() const;
};

// The tensor-name prefix of a layer: "mtp.layers.<i>." for an MTP layer in either layout, else
// the layout's model prefix and "layers.<i>.".
std::string tensorPrefix(Qwen4ModuleLayout layout, const Qwen4LayerSpec& layer);

}  // namespace corvane
