// The validated configuration of a DeepSeek V4 model, read strictly from its "config.json": one
// architecture and one numeric recipe are accepted, every other choice is refused with a sentence
// naming the key and value (DeepSeekV4Error), never adjusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct DeepSeekV4Config {
    // "quantization_config" of the document.
    struct Quantization {
        std::string activationScheme;
        std::string format;
        std::string method;
        std::string scaleFormat;
        std::vector<std::int64_t> weightBlockSize;
    };
    // "rope_scaling" of the document.
    struct RopeScaling {
        std::int64_t betaFast = 0;
        std::int64_t betaSlow = 0;
        float factor = 0;
        std::int64_t originalMaximumPositions = 0;
        std::string type;
    };
    // The decoded document: all 46 keys are required, others are ignored.
    struct Document {
        std::vector<std::string> architectures;
        std::string modelType;
        bool attentionBias = false;
        float attentionDropout = 0;
        std::string hiddenActivation;
        std::int64_t hiddenSize = 0;
        std::int64_t vocabularySize = 0;
        std::int64_t numberOfLayers = 0;
        std::int64_t numberOfMTPPredictors = 0;
        std::int64_t numberOfHashLayers = 0;
        std::int64_t numberOfAttentionHeads = 0;
        std::int64_t numberOfKeyValueHeads = 0;
        std::int64_t attentionHeadDimension = 0;
        std::int64_t queryLowRank = 0;
        std::int64_t ropeHeadDimension = 0;
        std::int64_t outputGroups = 0;
        std::int64_t outputLowRank = 0;
        std::int64_t slidingWindow = 0;
        std::vector<std::int64_t> compressionRatios;
        float compressionRopeTheta = 0;
        std::int64_t indexHeadCount = 0;
        std::int64_t indexHeadDimension = 0;
        std::int64_t indexTopK = 0;
        std::int64_t routedExpertCount = 0;
        std::int64_t expertsPerToken = 0;
        std::int64_t sharedExpertCount = 0;
        std::int64_t expertIntermediateSize = 0;
        bool normalizedTopK = false;
        float routingScale = 0;
        std::string routingScoreFunction;
        std::string topKMethod;
        float swiGLULimit = 0;
        std::int64_t hyperConnectionMultiplicity = 0;
        std::int64_t hyperConnectionSinkhornIterations = 0;
        float hyperConnectionEpsilon = 0;
        float rmsNormEpsilon = 0;
        float ropeTheta = 0;
        std::int64_t maximumPositionCount = 0;
        std::int64_t bosTokenID = 0;
        std::int64_t eosTokenID = 0;
        bool tiesWordEmbeddings = false;
        std::string tensorDType;
        bool useCache = false;
        std::string expertDType;
        Quantization quantization;
        RopeScaling ropeScaling;
    };

    std::string modelType;
    std::string architecture;
    std::int64_t hiddenSize = 0;
    std::int64_t vocabularySize = 0;
    std::int64_t numberOfLayers = 0;
    std::int64_t numberOfMTPPredictors = 0;
    std::int64_t numberOfHashLayers = 0;
    std::int64_t numberOfAttentionHeads = 0;
    std::int64_t numberOfKeyValueHeads = 0;
    std::int64_t attentionHeadDimension = 0;
    std::int64_t queryLowRank = 0;
    std::int64_t ropeHeadDimension = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputLowRank = 0;
    std::int64_t slidingWindow = 0;
    std::vector<std::int64_t> compressionRatios;
    float compressionRopeTheta = 0;
    std::int64_t indexHeadCount = 0;
    std::int64_t indexHeadDimension = 0;
    std::int64_t indexTopK = 0;
    std::int64_t routedExpertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t sharedExpertCount = 0;
    std::int64_t expertIntermediateSize = 0;
    bool normalizedTopK = false;
    float routingScale = 0;
    std::string routingScoreFunction;
    std::string topKMethod;
    float swiGLULimit = 0;
    std::int64_t hyperConnectionMultiplicity = 0;
    std::int64_t hyperConnectionSinkhornIterations = 0;
    float hyperConnectionEpsilon = 0;
    float rmsNormEpsilon = 0;
    float ropeTheta = 0;
    float ropeFactor = 0;
    std::int64_t ropeOriginalLength = 0;
    std::int64_t ropeBetaFast = 0;
    std::int64_t ropeBetaSlow = 0;
    std::int64_t maximumPositionCount = 0;
    std::int64_t bosTokenID = 0;
    std::int64_t eosTokenID = 0;
    bool tiesWordEmbeddings = false;
    std::string expertDType;
    std::string quantizationMethod;
    std::string quantizedWeightFormat;
    std::string quantizedScaleFormat;
    std::vector<std::int64_t> quantizedWeightBlock;

    friend bool operator==(const DeepSeekV4Config&, const DeepSeekV4Config&) = default;

    // Parses and checks a document; throws DeepSeekV4Error at the first failing rule.
    static DeepSeekV4Config load(std::string_view bytes);
    static DeepSeekV4Config fromData(std::string_view bytes) { return load(bytes); }
    // Reads the whole file (a read failure is the platform's FileError, unchanged), then loads it.
    static DeepSeekV4Config fromFile(const std::string& path);
    // The decoding step alone: throws the configuration case "config.json could not be decoded: ...".
    static Document decode(std::string_view bytes);
    // Throws the configuration case "<name> must be positive, got <value>" for a value below 1.
    static void requirePositive(std::string_view name, std::int64_t value);

    // The compression ratio of a main layer; throws configuration for an index outside
    // 0..<numberOfLayers (the layer count bounds it, not the list's length).
    std::int64_t compressionRatio(std::int64_t layer) const;
    std::int64_t nonRotaryHeadDimension() const { return attentionHeadDimension - ropeHeadDimension; }
    // The first numberOfHashLayers layers are routed by token hash.
    bool isHashLayer(std::int64_t layer) const { return layer >= 0 && layer < numberOfHashLayers; }
};

}  // namespace corvane
