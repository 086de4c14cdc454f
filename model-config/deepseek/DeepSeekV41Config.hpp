// The validated description of a DeepSeek V4.1 network, made only by loading its two documents
// (the inference configuration and "config.json") after every check and the agreement of both
// documents, plus the per-block questions the model asks of it. Loading refuses with
// DeepSeekV41Error at the first failing rule; nothing is defaulted or repaired.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// How a block attends, by its compression ratio and its place in the source lists.
enum class DeepSeekV41AttentionMode { windowOnly, full, reindex, reuse };

std::string_view rawValue(DeepSeekV41AttentionMode mode);
// Exactly "window-only", "full", "reindex" or "reuse"; no value for any other text.
std::optional<DeepSeekV41AttentionMode> attentionModeFromRawValue(std::string_view raw);

struct DeepSeekV41Config {
    std::string modelType;
    std::string architecture;
    std::string textModelType;
    std::string visionModelType;
    std::int64_t hiddenSize = 0;
    std::int64_t vocabularySize = 0;
    std::int64_t numberOfLayers = 0;
    std::int64_t numberOfDraftLayers = 0;
    std::int64_t numberOfAttentionHeads = 0;
    std::int64_t numberOfKeyValueHeads = 0;
    std::int64_t attentionHeadDimension = 0;
    std::int64_t ropeHeadDimension = 0;
    std::int64_t queryLowRank = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputLowRank = 0;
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
    std::int64_t routedExpertCount = 0;
    std::int64_t expertsPerToken = 0;
    std::int64_t sharedExpertCount = 0;
    std::int64_t expertIntermediateSize = 0;
    std::string routingScoreFunction;
    std::string topKMethod;
    bool normalizedTopK = false;
    float routingScale = 0;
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
    std::vector<std::int64_t> engramLayerIDs;
    std::vector<std::uint64_t> engramRowCounts;
    std::int64_t engramMaximumNGramSize = 0;
    std::int64_t engramVocabularySize = 0;
    std::int64_t engramCompressedVocabularySize = 0;
    std::int64_t engramPadTokenID = 0;
    std::int64_t engramHeadCount = 0;
    std::int64_t engramHeadDimension = 0;
    std::int64_t draftBlockSize = 0;
    std::int64_t draftNoiseTokenID = 0;
    std::vector<std::int64_t> draftTargetLayerIDs;
    std::int64_t draftMarkovRank = 0;
    std::int64_t draftRoutedExpertCount = 0;
    std::int64_t draftExpertsPerToken = 0;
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
    std::string tensorDType;
    std::string denseDType;
    std::string expertDType;
    std::string quantizationMethod;
    std::string quantizationActivationScheme;
    std::string quantizedScaleFormat;
    std::vector<std::int64_t> quantizedWeightBlock;
    std::int64_t bosTokenID = 0;
    std::int64_t eosTokenID = 0;
    std::int64_t padTokenID = 0;
    bool tiesWordEmbeddings = false;
    std::string hiddenActivation;
    std::int64_t firstDecoderBlock = 0;

    friend bool operator==(const DeepSeekV41Config&, const DeepSeekV41Config&) = default;

    // Checks both documents, inference configuration first, and builds the configuration.
    static DeepSeekV41Config load(std::string_view inferenceBytes, std::string_view configBytes);
    static DeepSeekV41Config fromData(std::string_view inferenceBytes, std::string_view configBytes) {
        return load(inferenceBytes, configBytes);
    }
    // Reads both files whole, inference configuration first; a read failure is the platform's
    // FileError, unchanged, and nothing is decoded then.
    static DeepSeekV41Config fromFiles(const std::string& inferencePath, const std::string& configPath);
    // "inference-config.json" and "config.json" in the folder.
    static DeepSeekV41Config fromDirectory(const std::string& directory);

    // Block queries; refusals are configuration "block <b> is outside 0..<<bound>".
    std::int64_t compressionRatio(std::int64_t block) const;
    DeepSeekV41AttentionMode attentionMode(std::int64_t block) const;
    // The nearest key/value source at or before the block; none for a window-only block.
    std::optional<std::int64_t> keyValueSourceBlock(std::int64_t block) const;
    std::int64_t blockRoutedExpertCount(std::int64_t block) const;
    std::int64_t blockExpertsPerToken(std::int64_t block) const;
    bool isEngramBlock(std::int64_t block) const;
    std::optional<std::uint64_t> engramRowCount(std::int64_t block) const;

    // Derived values. Loading checked that each is representable; a value built otherwise whose
    // result would leave the 64-bit range is refused with configuration rather than wrapped.
    std::int64_t nonRopeHeadDimension() const;
    std::int64_t engramHashHeadCount() const;
    std::int64_t engramScaleGroupsPerRow() const;
    std::int64_t blockCount() const;
};

}  // namespace corvane
