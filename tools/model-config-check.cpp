// Validates a model configuration and prints the parsed values, one "name: value" line each, or
// the refusal (exit status 1).
//
//   model-config-check deepseek-v4 CONFIG.json
//   model-config-check deepseek-v41 FOLDER | INFERENCE.json CONFIG.json
//   model-config-check deepseek-v4-budget CONFIG.json PROMPT_TOKENS OUTPUT_TOKENS
//   model-config-check k3 FOLDER
//   model-config-check qwen-moe FOLDER
//   model-config-check qwen4 CONFIG.json
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model-config/common/ConfigText.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/deepseek/DeepSeekV4GenerationMemoryBudget.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-config/qwen/QwenMoEConfig.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "platform/text/NumberText.hpp"
#include "tools/support/HelpOption.hpp"

namespace {

using namespace corvane;

// Loads one configuration and writes its fields as text. The first argument and the number of
// arguments choose a loader in run; the loaded object goes to the print function of its family,
// where FIELD pairs each member's name with the show overload for its type. Loading completes
// before the first field is printed, so a configuration refused by its loader yields no partial
// listing. Exceptions from loading or number parsing travel up to main, which turns them into one
// refusal line.
std::string show(std::int64_t v) { return std::to_string(v); }
// Fields must match an overload exactly: without this one, a bool would convert equally well to
// the integer and floating-point versions and the call would be ambiguous. A plain int field would
// have the same problem.
std::string show(bool v) { return v ? "true" : "false"; }
// Without this overload a float would quietly be promoted to the double version, where 0.1f is the
// value 0.10000000149011612.
std::string show(float v) { return shortestText(v); }
std::string show(const std::string& v) { return v; }
std::string show(const std::vector<std::int64_t>& v) { return integerListText(v); }
// Vectors of different element types do not convert into each other, so the unsigned list needs
// its own overload.
std::string show(const std::vector<std::uint64_t>& v) { return unsignedListText(v); }
std::string show(double v) { return shortestText(v); }
// Lists the kinds by their raw names, in the order given and with repeats kept, so a position in
// the output is a position in the list.
std::string show(const std::vector<Qwen4LayerKind>& kinds) {
    std::vector<std::string> names;
    for (Qwen4LayerKind kind : kinds) names.emplace_back(rawValue(kind));
    return plainListText(names);
}
// Puts the whole map on one line: the default and the layout first, then "; path quantization" for
// each override. With no overrides the line ends after the layout.
std::string show(const Qwen4QuantizationMap& map) {
    std::string out = map.defaultQuantization.description() + ", layout " + std::string(rawValue(map.layout));
    for (const auto& [path, quantization] : map.overrides) out += "; " + path + " " + quantization.description();
    return out;
}
// The braces build a vector from the two iterators. A std::set iterates in ascending order, so the
// list is sorted whatever order the values were inserted in.
std::string show(const std::set<std::int64_t>& v) { return integerListText({v.begin(), v.end()}); }
// Has to stay below the overloads above: for built-in and standard library types, show(*v) finds
// only what is declared before this template. An empty optional prints "none", which keeps it
// apart from a zero or false value.
template <typename T>
std::string show(const std::optional<T>& v) {
    return v ? show(*v) : "none";
}

// The label is the member's own spelling: FIELD(c, bosTokenID) prints "bosTokenID: " and then the
// value. Renaming a member therefore changes the output, and anything that reads it by name has to
// follow.
#define FIELD(config, name) std::cout << #name ": " << show((config).name) << "\n"

// The order of these lines is the order of the output. A member added to the configuration does
// not appear until it gets a line here.
void printV4(const DeepSeekV4Config& c) {
    FIELD(c, modelType);
    FIELD(c, architecture);
    FIELD(c, hiddenSize);
    FIELD(c, vocabularySize);
    FIELD(c, numberOfLayers);
    FIELD(c, numberOfMTPPredictors);
    FIELD(c, numberOfHashLayers);
    FIELD(c, numberOfAttentionHeads);
    FIELD(c, numberOfKeyValueHeads);
    FIELD(c, attentionHeadDimension);
    FIELD(c, queryLowRank);
    FIELD(c, ropeHeadDimension);
    FIELD(c, outputGroups);
    FIELD(c, outputLowRank);
    FIELD(c, slidingWindow);
    FIELD(c, compressionRatios);
    FIELD(c, compressionRopeTheta);
    FIELD(c, indexHeadCount);
    FIELD(c, indexHeadDimension);
    FIELD(c, indexTopK);
    FIELD(c, routedExpertCount);
    FIELD(c, expertsPerToken);
    FIELD(c, sharedExpertCount);
    FIELD(c, expertIntermediateSize);
    FIELD(c, normalizedTopK);
    FIELD(c, routingScale);
    FIELD(c, routingScoreFunction);
    FIELD(c, topKMethod);
    FIELD(c, swiGLULimit);
    FIELD(c, hyperConnectionMultiplicity);
    FIELD(c, hyperConnectionSinkhornIterations);
    FIELD(c, hyperConnectionEpsilon);
    FIELD(c, rmsNormEpsilon);
    FIELD(c, ropeTheta);
    FIELD(c, ropeFactor);
    FIELD(c, ropeOriginalLength);
    FIELD(c, ropeBetaFast);
    FIELD(c, ropeBetaSlow);
    FIELD(c, maximumPositionCount);
    FIELD(c, bosTokenID);
    FIELD(c, eosTokenID);
    FIELD(c, tiesWordEmbeddings);
    FIELD(c, expertDType);
    FIELD(c, quantizationMethod);
    FIELD(c, quantizedWeightFormat);
    FIELD(c, quantizedScaleFormat);
    FIELD(c, quantizedWeightBlock);
}

// Many names are shared with printV4, but not their order: ropeHeadDimension comes before
// queryLowRank here and after it there. Compare the two outputs by name, not by position.
void printV41(const DeepSeekV41Config& c) {
    FIELD(c, modelType);
    FIELD(c, architecture);
    FIELD(c, textModelType);
    FIELD(c, visionModelType);
    FIELD(c, hiddenSize);
    FIELD(c, vocabularySize);
    FIELD(c, numberOfLayers);
    FIELD(c, numberOfDraftLayers);
    FIELD(c, numberOfAttentionHeads);
    FIELD(c, numberOfKeyValueHeads);
    FIELD(c, attentionHeadDimension);
    FIELD(c, ropeHeadDimension);
    FIELD(c, queryLowRank);
    FIELD(c, outputGroups);
    FIELD(c, outputLowRank);
    FIELD(c, slidingWindow);
    FIELD(c, compressionRatios);
    FIELD(c, compressionRopeTheta);
    FIELD(c, keyValueSourceLayers);
    FIELD(c, indexSourceLayers);
    FIELD(c, indexHeadCount);
    FIELD(c, indexHeadDimension);
    FIELD(c, indexTopK);
    FIELD(c, candidateSourceLayer);
    FIELD(c, candidateTopKBlocks);
    FIELD(c, candidateBlockSize);
    FIELD(c, routedExpertCount);
    FIELD(c, expertsPerToken);
    FIELD(c, sharedExpertCount);
    FIELD(c, expertIntermediateSize);
    FIELD(c, routingScoreFunction);
    FIELD(c, topKMethod);
    FIELD(c, normalizedTopK);
    FIELD(c, routingScale);
    FIELD(c, swiGLULimit);
    FIELD(c, hyperConnectionMultiplicity);
    FIELD(c, hyperConnectionSinkhornIterations);
    FIELD(c, hyperConnectionEpsilon);
    FIELD(c, rmsNormEpsilon);
    FIELD(c, ropeTheta);
    FIELD(c, ropeFactor);
    FIELD(c, ropeOriginalLength);
    FIELD(c, ropeBetaFast);
    FIELD(c, ropeBetaSlow);
    FIELD(c, maximumPositionCount);
    FIELD(c, engramLayerIDs);
    FIELD(c, engramRowCounts);
    FIELD(c, engramMaximumNGramSize);
    FIELD(c, engramVocabularySize);
    FIELD(c, engramCompressedVocabularySize);
    FIELD(c, engramPadTokenID);
    FIELD(c, engramHeadCount);
    FIELD(c, engramHeadDimension);
    FIELD(c, draftBlockSize);
    FIELD(c, draftNoiseTokenID);
    FIELD(c, draftTargetLayerIDs);
    FIELD(c, draftMarkovRank);
    FIELD(c, draftRoutedExpertCount);
    FIELD(c, draftExpertsPerToken);
    FIELD(c, visionLayerCount);
    FIELD(c, visionHiddenSize);
    FIELD(c, visionHeadCount);
    FIELD(c, visionIntermediateSize);
    FIELD(c, visionPatchSize);
    FIELD(c, visionDownsampleRatio);
    FIELD(c, visionMaximumTokenCount);
    FIELD(c, visionMinimumPixels);
    FIELD(c, visionMaximumWidthHeightRatio);
    FIELD(c, visionRopeTheta);
    FIELD(c, imageTokenID);
    FIELD(c, tensorDType);
    FIELD(c, denseDType);
    FIELD(c, expertDType);
    FIELD(c, quantizationMethod);
    FIELD(c, quantizationActivationScheme);
    FIELD(c, quantizedScaleFormat);
    FIELD(c, quantizedWeightBlock);
    FIELD(c, bosTokenID);
    FIELD(c, eosTokenID);
    FIELD(c, padTokenID);
    FIELD(c, tiesWordEmbeddings);
    FIELD(c, hiddenActivation);
    FIELD(c, firstDecoderBlock);
}

// The labels follow this family's own member names, so the same kind of value can differ in label
// from the other families: numHiddenLayers and rmsNormEps here, numberOfLayers and rmsNormEpsilon
// elsewhere.
void printK3(const TinyK3Config& c) {
    FIELD(c, hiddenSize);
    FIELD(c, numHiddenLayers);
    FIELD(c, vocabSize);
    FIELD(c, rmsNormEps);
    FIELD(c, intermediateSize);
    FIELD(c, firstKDenseReplace);
    FIELD(c, situBeta);
    FIELD(c, situLinearBeta);
    FIELD(c, attnResBlockSize);
    FIELD(c, kdaLayers);
    FIELD(c, fullAttentionLayers);
    FIELD(c, kdaNumHeads);
    FIELD(c, kdaHeadDim);
    FIELD(c, kdaShortConvKernelSize);
    FIELD(c, kdaUseFullRankGate);
    FIELD(c, kdaGateLowerBound);
    FIELD(c, qLoraRank);
    FIELD(c, kvLoraRank);
    FIELD(c, numAttentionHeads);
    FIELD(c, qkNopeHeadDim);
    FIELD(c, qkRopeHeadDim);
    FIELD(c, vHeadDim);
    FIELD(c, mlaUseNope);
    FIELD(c, mlaUseOutputGate);
    FIELD(c, numExperts);
    FIELD(c, numExpertsPerToken);
    FIELD(c, numSharedExperts);
    FIELD(c, routedExpertHiddenSize);
    FIELD(c, moeIntermediateSize);
    FIELD(c, moeRenormalize);
    FIELD(c, routedScalingFactor);
    FIELD(c, latentMoEUseNorm);
    FIELD(c, maximumPositionCount);
}

// Unlike the other families, this one first prints the encoded configuration as JSON over several
// lines; only the four lines after it have the "name: value" form. A reader has to handle both
// parts.
void printQwenMoE(const QwenMoEConfig& c) {
    // The replace handler puts a substitution character in place of invalid UTF-8. The default
    // handler would throw, and main would report that as a refusal of the configuration.
    std::cout << c.encode().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    FIELD(c, quantGroupSize);
    FIELD(c, quantBits);
    FIELD(c, routerGroupSize);
    FIELD(c, routerBits);
}

// The show overloads that take Qwen4 types serve this family. A field of a new type needs an
// overload of its own before a line for it compiles here.
void printQwen4(const Qwen4Config& c) {
    FIELD(c, modelType);
    FIELD(c, architecture);
    FIELD(c, textModelType);
    FIELD(c, hiddenSize);
    FIELD(c, vocabularySize);
    FIELD(c, numberOfLayers);
    FIELD(c, layerKinds);
    FIELD(c, fullAttentionInterval);
    FIELD(c, rmsNormEpsilon);
    FIELD(c, maximumPositionCount);
    FIELD(c, hyperConnectionCount);
    FIELD(c, hyperConnectionLowRank);
    FIELD(c, linearKeyHeadCount);
    FIELD(c, linearValueHeadCount);
    FIELD(c, linearKeyHeadDimension);
    FIELD(c, linearValueHeadDimension);
    FIELD(c, linearConvolutionKernel);
    FIELD(c, outputGateType);
    FIELD(c, recurrentStateDType);
    FIELD(c, attentionHeadCount);
    FIELD(c, keyValueHeadCount);
    FIELD(c, attentionHeadDimension);
    FIELD(c, partialRotaryFactor);
    FIELD(c, ropeTheta);
    FIELD(c, mropeSection);
    FIELD(c, indexerHeadCount);
    FIELD(c, indexerKeyValueHeadCount);
    FIELD(c, indexerHeadDimension);
    FIELD(c, indexerCompressRatio);
    FIELD(c, indexerBudget);
    FIELD(c, routedExpertCount);
    FIELD(c, expertsPerToken);
    FIELD(c, expertIntermediateSize);
    FIELD(c, sharedExpertIntermediateSize);
    FIELD(c, normalizedTopK);
    FIELD(c, pleLayerIDs);
    FIELD(c, pleEmbedDimension);
    FIELD(c, pleConvolutionKernel);
    FIELD(c, ngramSize);
    FIELD(c, headsPerNGram);
    FIELD(c, ngramVocabularySizeBase);
    FIELD(c, ngramVocabularyDivisor);
    FIELD(c, splitNGramParts);
    FIELD(c, ngramSeed);
    FIELD(c, mtpLayerCount);
    FIELD(c, mtpLayerKinds);
    FIELD(c, mtpUsesDedicatedEmbeddings);
    FIELD(c, eosTokenID);
    FIELD(c, bosTokenID);
    FIELD(c, generationEOSTokenIDs);
    FIELD(c, quantization);
}

// Takes the stream as a parameter because the same text serves two ends: standard output for a
// help request, standard error for a wrong command line.
void printUsage(std::ostream& out) {
    out << "usage: model-config-check deepseek-v4 CONFIG.json\n"
           "       model-config-check deepseek-v41 FOLDER | INFERENCE.json CONFIG.json\n"
           "       model-config-check deepseek-v4-budget CONFIG.json PROMPT_TOKENS OUTPUT_TOKENS\n"
           "       model-config-check k3 FOLDER\n"
           "       model-config-check qwen-moe FOLDER\n"
           "       model-config-check qwen4 CONFIG.json\n";
}

// Returns the status instead of exiting, so that run can hand it straight back to main.
int usage() {
    printUsage(std::cerr);
    return 2;
}

// A branch needs both the family name and the exact argument count to match. A known family with
// the wrong count therefore falls through to the usage text, just like an unknown family.
int run(const std::vector<std::string>& args) {
    // Guards the read of args[0] below, since the list is empty when the program is started
    // without arguments.
    if (args.size() < 2) return usage();
    const std::string& family = args[0];
    if (family == "deepseek-v4" && args.size() == 2) {
        printV4(DeepSeekV4Config::fromFile(args[1]));
    } else if (family == "deepseek-v41" && args.size() == 2) {
        // This family has two forms, told apart by the count alone: one path is a folder, two
        // paths are the inference file and then the configuration file, in that order.
        printV41(DeepSeekV41Config::fromDirectory(args[1]));
    } else if (family == "deepseek-v41" && args.size() == 3) {
        printV41(DeepSeekV41Config::fromFiles(args[1], args[2]));
    } else if (family == "qwen-moe" && args.size() == 2) {
        printQwenMoE(QwenMoEConfig::load(args[1]));
    } else if (family == "qwen4" && args.size() == 2) {
        printQwen4(Qwen4Config::fromFile(args[1]));
    } else if (family == "k3" && args.size() == 2) {
        printK3(TinyK3Config::fromDirectory(args[1]));
    } else if (family == "deepseek-v4-budget" && args.size() == 4) {
        // The configuration is loaded before the counts are parsed, so when both are bad the file
        // is the one reported.
        const DeepSeekV4Config config = DeepSeekV4Config::fromFile(args[1]);
        // std::stoll throws when the text does not start with a number or the number does not fit.
        // main reports that as a refusal with status 1, not as a usage error with status 2.
        const std::int64_t prompt = std::stoll(args[2]);
        const std::int64_t output = std::stoll(args[3]);
        // All three figures take the same configuration and the same two counts, so they describe
        // one and the same generation.
        std::cout << "positionLimit: " << DeepSeekV4GenerationMemoryBudget::positionLimit(config, prompt, output)
                  << "\ntotalBytes: " << DeepSeekV4GenerationMemoryBudget::totalBytes(config, prompt, output)
                  << "\nlargestLayerBytes: "
                  << DeepSeekV4GenerationMemoryBudget::largestLayerBytes(config, prompt, output) << "\n";
    } else {
        return usage();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    try {
        // Leaves out the program name, so index 0 is the family and the sizes that run tests count
        // the family plus its operands.
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        // Refusals go to standard output, where the values would have gone, so a caller reads one
        // stream for either result and uses the exit status to tell them apart.
        std::cout << "refused: " << error.what() << "\n";
        return 1;
    }
}
