// The two DeepSeek V4.1 documents as decoded, one field per key, before any check: the inference
// configuration and "config.json" with its quantization, text, rope-scaling and vision sections.
// Used only while loading a DeepSeekV41Config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::deepseek_v41 {

struct InferenceDocument {
    std::int64_t vocabularySize = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t expertIntermediateSize = 0;
    std::int64_t numberOfLayers = 0;
    std::int64_t numberOfDraftLayers = 0;
    std::int64_t draftBlockSize = 0;
    std::int64_t draftNoiseTokenID = 0;
    std::vector<std::int64_t> draftTargetLayerIDs;
    std::int64_t draftMarkovRank = 0;
    std::int64_t draftRoutedExpertCount = 0;
    std::int64_t draftExpertsPerToken = 0;
    std::int64_t numberOfAttentionHeads = 0;
    std::int64_t routedExpertCount = 0;
    std::int64_t sharedExpertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::string routingScoreFunction;
    float routingScale = 0;
    float swiGLULimit = 0;
    std::int64_t queryLowRank = 0;
    std::int64_t attentionHeadDimension = 0;
    std::int64_t ropeHeadDimension = 0;
    float rmsNormEpsilon = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputLowRank = 0;
    std::int64_t slidingWindow = 0;
    std::vector<std::int64_t> keyValueSourceLayers;
    std::vector<std::int64_t> indexSourceLayers;
    std::int64_t ropeOriginalLength = 0;
    float ropeTheta = 0;
    float ropeFactor = 0;
    std::int64_t ropeBetaFast = 0;
    std::int64_t ropeBetaSlow = 0;
    std::int64_t indexHeadCount = 0;
    std::int64_t indexHeadDimension = 0;
    std::int64_t indexTopK = 0;
    std::int64_t candidateSourceLayer = 0;
    std::int64_t candidateTopKBlocks = 0;
    std::int64_t candidateBlockSize = 0;
    std::int64_t hyperConnectionMultiplicity = 0;
    std::int64_t hyperConnectionSinkhornIterations = 0;
    float hyperConnectionEpsilon = 0;
    std::vector<std::int64_t> engramLayerIDs;
    std::int64_t engramVocabularySize = 0;
    std::vector<std::uint64_t> engramRowCounts;
    std::int64_t engramMaximumNGramSize = 0;
    std::int64_t engramPadTokenID = 0;
    std::int64_t engramCompressedVocabularySize = 0;
    std::int64_t engramHeadCount = 0;
    std::int64_t engramHeadDimension = 0;
    std::string denseDType;
    std::string expertDType;
    float compressionRopeTheta = 0;
    std::vector<std::int64_t> compressionRatios;
    std::int64_t visionLayerCount = 0;
    std::int64_t visionHiddenSize = 0;
    std::int64_t visionHeadCount = 0;
    std::int64_t visionIntermediateSize = 0;
    std::int64_t visionPatchSize = 0;
    std::int64_t visionDownsampleRatio = 0;
    std::int64_t visionMaximumTokenCount = 0;
    std::int64_t visionMinimumPixels = 0;
    std::optional<float> visionMaximumWidthHeightRatio;
    float visionRopeTheta = 0;
    std::int64_t imageTokenID = 0;
};

struct Quantization {
    std::string method;
    std::string activationScheme;
    std::string scaleFormat;
    std::string expertDType;
    std::vector<std::int64_t> weightBlockSize;
};

struct RopeScaling {
    std::string type;
    float factor = 0;
    std::int64_t originalMaximumPositions = 0;
    std::int64_t betaFast = 0;
    std::int64_t betaSlow = 0;
};

struct TextDocument {
    std::string modelType;
    std::int64_t vocabularySize = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t expertIntermediateSize = 0;
    std::int64_t numberOfLayers = 0;
    std::int64_t numberOfAttentionHeads = 0;
    std::int64_t numberOfKeyValueHeads = 0;
    std::int64_t attentionHeadDimension = 0;
    std::int64_t ropeHeadDimension = 0;
    std::int64_t queryLowRank = 0;
    std::int64_t outputLowRank = 0;
    std::int64_t outputGroups = 0;
    std::string hiddenActivation;
    float swiGLULimit = 0;
    float rmsNormEpsilon = 0;
    bool attentionBias = false;
    float attentionDropout = 0;
    bool useCache = false;
    bool tiesWordEmbeddings = false;
    std::int64_t maximumPositionCount = 0;
    float ropeTheta = 0;
    RopeScaling ropeScaling;
    std::int64_t routedExpertCount = 0;
    std::int64_t sharedExpertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::string routingScoreFunction;
    std::string topKMethod;
    bool normalizedTopK = false;
    float routingScale = 0;
    std::int64_t slidingWindow = 0;
    std::vector<std::int64_t> compressionRatios;
    float compressionRopeTheta = 0;
    std::vector<std::int64_t> keyValueSourceLayers;
    std::vector<std::int64_t> indexSourceLayers;
    std::int64_t indexHeadCount = 0;
    std::int64_t indexHeadDimension = 0;
    std::int64_t indexTopK = 0;
    std::int64_t candidateSourceLayer = 0;
    std::int64_t candidateTopKBlocks = 0;
    std::int64_t candidateBlockSize = 0;
    std::int64_t hyperConnectionMultiplicity = 0;
    std::int64_t hyperConnectionSinkhornIterations = 0;
    float hyperConnectionEpsilon = 0;
    std::vector<std::int64_t> engramLayerIDs;
    std::vector<std::uint64_t> engramRowCounts;
    std::int64_t engramMaximumNGramSize = 0;
    std::int64_t engramVocabularySize = 0;
    std::int64_t engramHeadCount = 0;
    std::int64_t engramHeadDimension = 0;
    std::int64_t engramPadTokenID = 0;
    std::int64_t engramCompressedVocabularySize = 0;
    std::int64_t numberOfDraftLayers = 0;
    std::int64_t draftBlockSize = 0;
    std::int64_t draftNoiseTokenID = 0;
    std::vector<std::int64_t> draftTargetLayerIDs;
    std::int64_t draftMarkovRank = 0;
    std::int64_t draftRoutedExpertCount = 0;
    std::int64_t draftExpertsPerToken = 0;
};

struct VisionDocument {
    std::string modelType;
    std::int64_t numberOfLayers = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t numberOfAttentionHeads = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t patchSize = 0;
    float ropeTheta = 0;
    std::int64_t downsampleRatio = 0;
    std::int64_t maximumImageTokens = 0;
    std::int64_t minimumPixels = 0;
    std::optional<float> maximumWidthHeightRatio;
};

struct HuggingFaceDocument {
    std::vector<std::string> architectures;
    std::string modelType;
    std::string tensorDType;
    std::int64_t bosTokenID = 0;
    std::int64_t eosTokenID = 0;
    std::int64_t padTokenID = 0;
    std::int64_t imageTokenID = 0;
    Quantization quantization;
    TextDocument text;
    VisionDocument vision;
};

// Decode the documents; a missing or null required key or a value of the wrong type throws the
// configuration case "<document> could not be decoded: <path>: <what was expected>".
InferenceDocument decodeInferenceDocument(std::string_view bytes);
HuggingFaceDocument decodeHuggingFaceDocument(std::string_view bytes);

}  // namespace corvane::deepseek_v41
