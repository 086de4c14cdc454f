// Loading a DeepSeek V4.1 configuration: decode both documents, check the supported recipe, the
// sizes, relations, block layout, sources, engram and scalars, then the agreement of every value
// the two documents both state, and build the configuration. The first failing rule is thrown.
#include <algorithm>
#include <cmath>

#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/common/ConfigText.hpp"
#include "model-config/common/DocumentValues.hpp"
#include "model-config/deepseek/DeepSeekRecipe.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV41Documents.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/fields/NameChecks.hpp"
#include "model-config/fields/SizeChecks.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

using deepseek_v41::HuggingFaceDocument;
using deepseek_v41::InferenceDocument;

[[noreturn]] void unsupported(std::string message) {
    throw DeepSeekV41Error::unsupportedArchitecture(std::move(message));
}
[[noreturn]] void invalidLoad(std::string message) { throw DeepSeekV41Error::configuration(std::move(message)); }
void refuseUnsupported(const std::optional<std::string>& refusal) {
    if (refusal) unsupported(*refusal);
}
[[noreturn]] void engram(std::string message) { throw DeepSeekV41Error::engram(std::move(message)); }

std::string text(std::int64_t value) { return std::to_string(value); }

void checkSupported(const InferenceDocument& inf, const HuggingFaceDocument& cfg) {
    const auto& t = cfg.text;
    refuseUnsupported(modelTypeRefusal("model_type", cfg.modelType, "deepseek_v41"));
    refuseUnsupported(architectureRefusal(cfg.architectures, "DeepseekV41ForCausalLM"));
    refuseUnsupported(modelTypeRefusal("text_config.model_type", t.modelType, "deepseek_v41_text"));
    refuseUnsupported(modelTypeRefusal("vision_config.model_type", cfg.vision.modelType, "deepseek_v41_vision"));
    refuseUnsupported(deepseek::activationRefusal(t.hiddenActivation));
    if (cfg.tensorDType != "bfloat16") unsupported(notNamedText("dtype", cfg.tensorDType, "bfloat16"));
    refuseUnsupported(deepseek::attentionRefusal(t.attentionBias, t.attentionDropout));
    refuseUnsupported(deepseek::cacheRefusal(t.useCache));
    refuseUnsupported(deepseek::tiedEmbeddingRefusal(t.tiesWordEmbeddings));
    if (inf.routingScoreFunction != "sqrtsoftplus" || t.topKMethod != "noaux_tc" || !t.normalizedTopK) {
        unsupported("routing requires score_func sqrtsoftplus, topk_method noaux_tc and norm_topk_prob true");
    }
    if (inf.denseDType != "fp8") {
        unsupported(notNamedText("dtype", inf.denseDType, "fp8") + "; the dense path is block-FP8");
    }
    refuseUnsupported(deepseek::expertDTypeRefusal(inf.expertDType));
    const auto& q = cfg.quantization;
    if (q.method != "fp8" || q.activationScheme != "dynamic" || q.scaleFormat != "ue8m0" ||
        q.weightBlockSize != std::vector<std::int64_t>{32, 32}) {
        unsupported("the non-expert quantization is not dynamic ue8m0 block-FP8 [32, 32]");
    }
    refuseUnsupported(deepseek::ropeScalingRefusal("rope_scaling.rope_type", t.ropeScaling.type));
}

void checkPositive(const InferenceDocument& d, const HuggingFaceDocument& cfg) {
    const NamedSize sizes[] = {
        {"dim", d.hiddenSize},
        {"vocab_size", d.vocabularySize},
        {"n_layers", d.numberOfLayers},
        {"n_heads", d.numberOfAttentionHeads},
        {"head_dim", d.attentionHeadDimension},
        {"rope_head_dim", d.ropeHeadDimension},
        {"q_lora_rank", d.queryLowRank},
        {"o_groups", d.outputGroups},
        {"o_lora_rank", d.outputLowRank},
        {"window_size", d.slidingWindow},
        {"index_n_heads", d.indexHeadCount},
        {"index_head_dim", d.indexHeadDimension},
        {"index_topk", d.indexTopK},
        {"candidate_topk_blocks", d.candidateTopKBlocks},
        {"candidate_block_size", d.candidateBlockSize},
        {"n_routed_experts", d.routedExpertCount},
        {"n_activated_experts", d.expertsPerToken},
        {"moe_inter_dim", d.expertIntermediateSize},
        {"hc_mult", d.hyperConnectionMultiplicity},
        {"hc_sinkhorn_iters", d.hyperConnectionSinkhornIterations},
        {"original_seq_len", d.ropeOriginalLength},
        {"beta_fast", d.ropeBetaFast},
        {"beta_slow", d.ropeBetaSlow},
        {"engram_max_ngram_size", d.engramMaximumNGramSize},
        {"engram_vocab_size", d.engramVocabularySize},
        {"engram_compressed_vocab_size", d.engramCompressedVocabularySize},
        {"engram_n_heads", d.engramHeadCount},
        {"engram_head_dim", d.engramHeadDimension},
        {"dspark_block_size", d.draftBlockSize},
        {"dspark_markov_rank", d.draftMarkovRank},
        {"vision_n_layers", d.visionLayerCount},
        {"vision_dim", d.visionHiddenSize},
        {"vision_n_heads", d.visionHeadCount},
        {"vision_inter_dim", d.visionIntermediateSize},
        {"vision_patch_size", d.visionPatchSize},
        {"vision_downsample_ratio", d.visionDownsampleRatio},
        {"vision_max_n_token", d.visionMaximumTokenCount},
        {"vision_min_pixels", d.visionMinimumPixels},
        {"max_position_embeddings", cfg.text.maximumPositionCount},
    };
    if (const auto refusal = firstNonPositive(sizes)) invalidLoad(*refusal);
}

void checkRelations(const InferenceDocument& d, const HuggingFaceDocument& cfg) {
    refuseUnsupported(deepseek::sharedExpertRefusal(d.sharedExpertCount));
    refuseUnsupported(deepseek::keyValueHeadRefusal(cfg.text.numberOfKeyValueHeads));
    if (d.ropeHeadDimension >= d.attentionHeadDimension) invalidLoad("rope_head_dim must be smaller than head_dim");
    if (d.numberOfAttentionHeads % d.outputGroups != 0) invalidLoad("n_heads is not divisible by o_groups");
    if (d.expertsPerToken > d.routedExpertCount) invalidLoad("n_activated_experts exceeds n_routed_experts");
    if (d.draftExpertsPerToken < 1 || d.draftExpertsPerToken > d.draftRoutedExpertCount) {
        invalidLoad("dspark_n_activated_experts exceeds dspark_n_routed_experts");
    }
    if (d.indexTopK > cfg.text.maximumPositionCount) invalidLoad("index_topk exceeds max_position_embeddings");
    if (d.numberOfDraftLayers < 0) invalidLoad("n_mtp_layers cannot be negative");
    const bool targetsValid = d.draftTargetLayerIDs.size() == static_cast<std::uint64_t>(d.numberOfDraftLayers) &&
                              std::all_of(d.draftTargetLayerIDs.begin(), d.draftTargetLayerIDs.end(),
                                          [&](std::int64_t id) { return id >= 0 && id < d.numberOfLayers; });
    if (!targetsValid) {
        invalidLoad("dspark_target_layer_ids " + integerListText(d.draftTargetLayerIDs) + " does not name " +
                    text(d.numberOfDraftLayers) + " backbone layers");
    }
    const auto inVocabulary = [&](std::int64_t id) { return id >= 0 && id < d.vocabularySize; };
    if (!inVocabulary(d.draftNoiseTokenID) || !inVocabulary(d.imageTokenID)) {
        invalidLoad("dspark_noise_token_id and image_token_id must be inside the vocabulary");
    }
}

// Steps on "compress_ratios"; returns the first decoder block.
std::int64_t checkRatios(const InferenceDocument& d) {
    const auto blocks = checkedAdd(d.numberOfLayers, d.numberOfDraftLayers);
    if (!blocks) invalidLoad("n_layers + n_mtp_layers exceeds the 64-bit range");
    if (d.compressionRatios.size() != static_cast<std::uint64_t>(*blocks)) {
        invalidLoad("compress_ratios has " + std::to_string(d.compressionRatios.size()) + " entries; " +
                    "n_layers + n_mtp_layers is " + text(*blocks));
    }
    for (std::int64_t ratio : d.compressionRatios) {
        if (ratio < 0 || ratio > 2) unsupported("compress_ratios contains a value other than 0, 1, or 2");
    }
    const auto backboneEnd = d.compressionRatios.begin() + d.numberOfLayers;
    if (std::any_of(backboneEnd, d.compressionRatios.end(), [](std::int64_t r) { return r != 0; })) {
        unsupported("a DSpark block with global attention is not implemented");
    }
    const auto firstDecoder = std::find(d.compressionRatios.begin(), backboneEnd, 1);
    if (firstDecoder == backboneEnd) unsupported("compress_ratios names no decoder block (ratio 1)");
    const bool encoderRun =
        std::all_of(d.compressionRatios.begin(), firstDecoder, [](std::int64_t r) { return r == 0 || r == 2; });
    const bool decoderRun = std::all_of(firstDecoder, backboneEnd, [](std::int64_t r) { return r == 1; });
    if (!encoderRun || !decoderRun) unsupported("compress_ratios is not one encoder run followed by one decoder run");
    return firstDecoder - d.compressionRatios.begin();
}

bool isBackboneSet(const std::vector<std::int64_t>& blocks, std::int64_t layers) {
    if (blocks.empty()) return false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i] < 0 || blocks[i] >= layers) return false;
        if (i > 0 && blocks[i] <= blocks[i - 1]) return false;
    }
    return true;
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void checkSources(const InferenceDocument& d) {
    const auto& kv = d.keyValueSourceLayers;
    const auto& index = d.indexSourceLayers;
    if (!isBackboneSet(kv, d.numberOfLayers)) {
        invalidLoad("kv_source_layers " + integerListText(kv) + " is not a strictly ascending set of backbone blocks");
    }
    if (!isBackboneSet(index, d.numberOfLayers)) {
        invalidLoad("index_source_layers " + integerListText(index) +
                    " is not a strictly ascending set of backbone blocks");
    }
    if (!std::all_of(kv.begin(), kv.end(), [&](std::int64_t b) { return contains(index, b); })) {
        invalidLoad(
            "kv_source_layers is not a subset of index_source_layers; a block that owns main KV must own an indexer");
    }
    const auto ratio = [&](std::int64_t block) { return d.compressionRatios[static_cast<std::size_t>(block)]; };
    if (std::any_of(index.begin(), index.end(), [&](std::int64_t b) { return ratio(b) == 0; })) {
        invalidLoad("an index or KV source block has compress_ratio 0, so it has no main KV to index");
    }
    for (std::int64_t block = 0; block < kv.front(); ++block) {
        if (ratio(block) != 0) invalidLoad("a block with global attention precedes the first kv_source_layer");
    }
    if (!contains(kv, d.candidateSourceLayer)) {
        invalidLoad("candidate_source_layer " + text(d.candidateSourceLayer) + " is not a " + "kv_source_layer");
    }
    if (ratio(d.candidateSourceLayer) != 1) {
        invalidLoad("candidate_source_layer " + text(d.candidateSourceLayer) + " is not a " + "decoder block");
    }
}

void checkEngram(const InferenceDocument& d, std::int64_t scaleGroupWidth) {
    if (!isBackboneSet(d.engramLayerIDs, d.numberOfLayers)) {
        engram("engram_layer_ids " + integerListText(d.engramLayerIDs) +
               " is not a strictly ascending set of backbone blocks");
    }
    if (d.engramRowCounts.size() != d.engramLayerIDs.size() ||
        std::find(d.engramRowCounts.begin(), d.engramRowCounts.end(), 0u) != d.engramRowCounts.end()) {
        engram("engram_num_embeddings does not give one positive row count per engram layer");
    }
    if (d.engramMaximumNGramSize < 2) {
        engram("engram_max_ngram_size " + text(d.engramMaximumNGramSize) + " leaves no " + "n-gram order to hash");
    }
    if (d.engramPadTokenID < 0 || d.engramPadTokenID >= d.vocabularySize) {
        engram("engram_pad_id " + text(d.engramPadTokenID) + " is outside the vocabulary");
    }
    if (d.engramCompressedVocabularySize > d.vocabularySize) {
        engram("engram_compressed_vocab_size exceeds vocab_size");
    }
    if (d.engramHeadDimension % scaleGroupWidth != 0) {
        engram("engram_head_dim " + text(d.engramHeadDimension) + " is not a whole number " + "of " +
               text(scaleGroupWidth) + "-element scale groups");
    }
    // A capacity beyond the 64-bit range holds every representable row count.
    std::optional<std::uint64_t> capacity = checkedMultiply(static_cast<std::uint64_t>(d.engramVocabularySize),
                                                            static_cast<std::uint64_t>(d.engramHeadCount));
    if (capacity) capacity = checkedMultiply(*capacity, static_cast<std::uint64_t>(d.engramMaximumNGramSize));
    if (capacity) {
        for (std::uint64_t rows : d.engramRowCounts) {
            if (rows > *capacity) engram("an engram table declares more rows than its hash space can address");
        }
    }
    if (!checkedMultiply(d.engramMaximumNGramSize - 1, d.engramHeadCount)) {
        engram("engram_max_ngram_size - 1 times engram_n_heads exceeds the 64-bit range");
    }
}

void checkScalarsAndTokens(const InferenceDocument& d, const HuggingFaceDocument& cfg) {
    const bool scalarsValid = isPositiveFinite(d.rmsNormEpsilon) && isPositiveFinite(d.hyperConnectionEpsilon) &&
                              isPositiveFinite(d.routingScale) && isPositiveFinite(d.ropeTheta) &&
                              isPositiveFinite(d.compressionRopeTheta) && isPositiveFinite(d.ropeFactor) &&
                              isPositiveFinite(d.visionRopeTheta) && std::isfinite(d.swiGLULimit) && d.swiGLULimit >= 0;
    if (!scalarsValid) {
        invalidLoad("normalization, hyper-connection, routing, SwiGLU and rope scalars must be finite and positive");
    }
    if (d.visionMaximumWidthHeightRatio && !isPositiveFinite(*d.visionMaximumWidthHeightRatio)) {
        invalidLoad("vision_max_wh_ratio must be null or a positive finite number");
    }
    if (d.ropeBetaFast < d.ropeBetaSlow) invalidLoad("beta_fast must not be smaller than beta_slow");
    if (d.ropeOriginalLength > cfg.text.maximumPositionCount) {
        invalidLoad("original_seq_len exceeds max_position_embeddings");
    }
    const auto inVocabulary = [&](std::int64_t id) { return id >= 0 && id < d.vocabularySize; };
    if (!inVocabulary(cfg.bosTokenID) || !inVocabulary(cfg.eosTokenID) || !inVocabulary(cfg.padTokenID) ||
        cfg.bosTokenID == cfg.eosTokenID) {
        invalidLoad(
            "bos_token_id and eos_token_id must be distinct ids inside the vocabulary, and pad_token_id inside it");
    }
    if (cfg.padTokenID != d.engramPadTokenID) {
        throw DeepSeekV41Error::disagreement("pad_token_id " + text(cfg.padTokenID) + " is not engram_pad_id " +
                                             text(d.engramPadTokenID) + "; Engram pads its n-gram history " +
                                             "with the tokenizer's pad id");
    }
}

// Compares the values both documents state; the first unequal pair is a disagreement.
class Agreement {
public:
    void integer(const char* inferenceKey, const char* configKey, std::int64_t a, std::int64_t b) {
        if (a != b) differ(inferenceKey, configKey, text(a), text(b));
    }
    void integers(const char* inferenceKey, const char* configKey, const std::vector<std::int64_t>& a,
                  const std::vector<std::int64_t>& b) {
        if (a != b) differ(inferenceKey, configKey, integerListText(a), integerListText(b));
    }
    void unsignedIntegers(const char* inferenceKey, const char* configKey, const std::vector<std::uint64_t>& a,
                          const std::vector<std::uint64_t>& b) {
        if (a != b) differ(inferenceKey, configKey, unsignedListText(a), unsignedListText(b));
    }
    void string(const char* inferenceKey, const char* configKey, const std::string& a, const std::string& b) {
        if (a != b) differ(inferenceKey, configKey, a, b);
    }
    void real(const char* inferenceKey, const char* configKey, float a, float b) {
        if (!(a == b)) differ(inferenceKey, configKey, shortestText(a), shortestText(b));
    }
    void optionalReal(const char* inferenceKey, const char* configKey, std::optional<float> a, std::optional<float> b) {
        const bool equal = a.has_value() == b.has_value() && (!a || *a == *b);
        if (!equal) differ(inferenceKey, configKey, optionalText(a), optionalText(b));
    }

private:
    static std::string optionalText(std::optional<float> value) {
        return value ? "Optional(" + shortestText(*value) + ")" : "nil";
    }
    [[noreturn]] static void differ(const char* inferenceKey, const char* configKey, const std::string& a,
                                    const std::string& b) {
        throw DeepSeekV41Error::disagreement(std::string("inference/config.json ") + inferenceKey + " is " + a + ", " +
                                             "config.json " + configKey + " is " + b);
    }
};

void checkAgreement(const InferenceDocument& d, const HuggingFaceDocument& cfg) {
    const auto& t = cfg.text;
    const auto& v = cfg.vision;
    Agreement a;
    a.integer("vocab_size", "text_config.vocab_size", d.vocabularySize, t.vocabularySize);
    a.integer("dim", "text_config.hidden_size", d.hiddenSize, t.hiddenSize);
    a.integer("moe_inter_dim", "text_config.moe_intermediate_size", d.expertIntermediateSize, t.expertIntermediateSize);
    a.integer("n_layers", "text_config.num_hidden_layers", d.numberOfLayers, t.numberOfLayers);
    a.integer("n_mtp_layers", "text_config.num_nextn_predict_layers", d.numberOfDraftLayers, t.numberOfDraftLayers);
    a.integer("n_heads", "text_config.num_attention_heads", d.numberOfAttentionHeads, t.numberOfAttentionHeads);
    a.integer("head_dim", "text_config.head_dim", d.attentionHeadDimension, t.attentionHeadDimension);
    a.integer("rope_head_dim", "text_config.qk_rope_head_dim", d.ropeHeadDimension, t.ropeHeadDimension);
    a.integer("q_lora_rank", "text_config.q_lora_rank", d.queryLowRank, t.queryLowRank);
    a.integer("o_groups", "text_config.o_groups", d.outputGroups, t.outputGroups);
    a.integer("o_lora_rank", "text_config.o_lora_rank", d.outputLowRank, t.outputLowRank);
    a.integer("window_size", "text_config.sliding_window", d.slidingWindow, t.slidingWindow);
    a.integers("compress_ratios", "text_config.compress_ratios", d.compressionRatios, t.compressionRatios);
    a.real("compress_rope_theta", "text_config.compress_rope_theta", d.compressionRopeTheta, t.compressionRopeTheta);
    a.integers("kv_source_layers", "text_config.kv_source_layer_ids", d.keyValueSourceLayers, t.keyValueSourceLayers);
    a.integers("index_source_layers", "text_config.index_source_layer_ids", d.indexSourceLayers, t.indexSourceLayers);
    a.integer("index_n_heads", "text_config.index_n_heads", d.indexHeadCount, t.indexHeadCount);
    a.integer("index_head_dim", "text_config.index_head_dim", d.indexHeadDimension, t.indexHeadDimension);
    a.integer("index_topk", "text_config.index_topk", d.indexTopK, t.indexTopK);
    a.integer("candidate_source_layer", "text_config.candidate_source_layer_id", d.candidateSourceLayer,
              t.candidateSourceLayer);
    a.integer("candidate_topk_blocks", "text_config.candidate_topk_blocks", d.candidateTopKBlocks,
              t.candidateTopKBlocks);
    a.integer("candidate_block_size", "text_config.candidate_block_size", d.candidateBlockSize, t.candidateBlockSize);
    a.integer("n_routed_experts", "text_config.n_routed_experts", d.routedExpertCount, t.routedExpertCount);
    a.integer("n_shared_experts", "text_config.n_shared_experts", d.sharedExpertCount, t.sharedExpertCount);
    a.integer("n_activated_experts", "text_config.num_experts_per_tok", d.expertsPerToken, t.expertsPerToken);
    a.string("score_func", "text_config.scoring_func", d.routingScoreFunction, t.routingScoreFunction);
    a.real("route_scale", "text_config.routed_scaling_factor", d.routingScale, t.routingScale);
    a.real("swiglu_limit", "text_config.swiglu_limit", d.swiGLULimit, t.swiGLULimit);
    a.real("norm_eps", "text_config.rms_norm_eps", d.rmsNormEpsilon, t.rmsNormEpsilon);
    a.real("rope_theta", "text_config.rope_theta", d.ropeTheta, t.ropeTheta);
    a.real("rope_factor", "text_config.rope_scaling.factor", d.ropeFactor, t.ropeScaling.factor);
    a.integer("original_seq_len", "text_config.rope_scaling.original_max_position_embeddings", d.ropeOriginalLength,
              t.ropeScaling.originalMaximumPositions);
    a.integer("beta_fast", "text_config.rope_scaling.beta_fast", d.ropeBetaFast, t.ropeScaling.betaFast);
    a.integer("beta_slow", "text_config.rope_scaling.beta_slow", d.ropeBetaSlow, t.ropeScaling.betaSlow);
    a.integer("hc_mult", "text_config.hc_mult", d.hyperConnectionMultiplicity, t.hyperConnectionMultiplicity);
    a.integer("hc_sinkhorn_iters", "text_config.hc_sinkhorn_iters", d.hyperConnectionSinkhornIterations,
              t.hyperConnectionSinkhornIterations);
    a.real("hc_eps", "text_config.hc_eps", d.hyperConnectionEpsilon, t.hyperConnectionEpsilon);
    a.integers("engram_layer_ids", "text_config.engram_layer_ids", d.engramLayerIDs, t.engramLayerIDs);
    a.unsignedIntegers("engram_num_embeddings", "text_config.engram_num_embeddings", d.engramRowCounts,
                       t.engramRowCounts);
    a.integer("engram_max_ngram_size", "text_config.engram_max_ngram_size", d.engramMaximumNGramSize,
              t.engramMaximumNGramSize);
    a.integer("engram_vocab_size", "text_config.engram_vocab_size", d.engramVocabularySize, t.engramVocabularySize);
    a.integer("engram_n_heads", "text_config.engram_n_heads", d.engramHeadCount, t.engramHeadCount);
    a.integer("engram_head_dim", "text_config.engram_head_dim", d.engramHeadDimension, t.engramHeadDimension);
    a.integer("engram_pad_id", "text_config.engram_pad_token_id", d.engramPadTokenID, t.engramPadTokenID);
    a.integer("engram_compressed_vocab_size", "text_config.engram_compressed_vocab_size",
              d.engramCompressedVocabularySize, t.engramCompressedVocabularySize);
    a.integer("dspark_block_size", "text_config.dspark_block_size", d.draftBlockSize, t.draftBlockSize);
    a.integer("dspark_noise_token_id", "text_config.dspark_noise_token_id", d.draftNoiseTokenID, t.draftNoiseTokenID);
    a.integers("dspark_target_layer_ids", "text_config.dspark_target_layer_ids", d.draftTargetLayerIDs,
               t.draftTargetLayerIDs);
    a.integer("dspark_markov_rank", "text_config.dspark_markov_rank", d.draftMarkovRank, t.draftMarkovRank);
    a.integer("dspark_n_routed_experts", "text_config.dspark_n_routed_experts", d.draftRoutedExpertCount,
              t.draftRoutedExpertCount);
    a.integer("dspark_n_activated_experts", "text_config.dspark_num_experts_per_tok", d.draftExpertsPerToken,
              t.draftExpertsPerToken);
    a.string("expert_dtype", "quantization_config.expert_dtype", d.expertDType, cfg.quantization.expertDType);
    a.integer("image_token_id", "image_token_id", d.imageTokenID, cfg.imageTokenID);
    a.integer("vision_n_layers", "vision_config.num_hidden_layers", d.visionLayerCount, v.numberOfLayers);
    a.integer("vision_dim", "vision_config.hidden_size", d.visionHiddenSize, v.hiddenSize);
    a.integer("vision_n_heads", "vision_config.num_attention_heads", d.visionHeadCount, v.numberOfAttentionHeads);
    a.integer("vision_inter_dim", "vision_config.intermediate_size", d.visionIntermediateSize, v.intermediateSize);
    a.integer("vision_patch_size", "vision_config.patch_size", d.visionPatchSize, v.patchSize);
    a.integer("vision_downsample_ratio", "vision_config.downsample_ratio", d.visionDownsampleRatio, v.downsampleRatio);
    a.integer("vision_max_n_token", "vision_config.max_image_tokens", d.visionMaximumTokenCount, v.maximumImageTokens);
    a.integer("vision_min_pixels", "vision_config.min_pixels", d.visionMinimumPixels, v.minimumPixels);
    a.optionalReal("vision_max_wh_ratio", "vision_config.max_wh_ratio", d.visionMaximumWidthHeightRatio,
                   v.maximumWidthHeightRatio);
    a.real("vision_rope_theta", "vision_config.rope_theta", d.visionRopeTheta, v.ropeTheta);
}

DeepSeekV41Config build(const InferenceDocument& d, const HuggingFaceDocument& cfg, std::int64_t firstDecoderBlock) {
    DeepSeekV41Config c;
    c.modelType = cfg.modelType;
    c.architecture = cfg.architectures.front();
    c.textModelType = cfg.text.modelType;
    c.visionModelType = cfg.vision.modelType;
    c.hiddenSize = d.hiddenSize;
    c.vocabularySize = d.vocabularySize;
    c.numberOfLayers = d.numberOfLayers;
    c.numberOfDraftLayers = d.numberOfDraftLayers;
    c.numberOfAttentionHeads = d.numberOfAttentionHeads;
    c.numberOfKeyValueHeads = 1;
    c.attentionHeadDimension = d.attentionHeadDimension;
    c.ropeHeadDimension = d.ropeHeadDimension;
    c.queryLowRank = d.queryLowRank;
    c.outputGroups = d.outputGroups;
    c.outputLowRank = d.outputLowRank;
    c.slidingWindow = d.slidingWindow;
    c.compressionRatios = d.compressionRatios;
    c.compressionRopeTheta = d.compressionRopeTheta;
    c.keyValueSourceLayers = d.keyValueSourceLayers;
    c.indexSourceLayers = d.indexSourceLayers;
    c.indexHeadCount = d.indexHeadCount;
    c.indexHeadDimension = d.indexHeadDimension;
    c.indexTopK = d.indexTopK;
    c.candidateSourceLayer = d.candidateSourceLayer;
    c.candidateTopKBlocks = d.candidateTopKBlocks;
    c.candidateBlockSize = d.candidateBlockSize;
    c.routedExpertCount = d.routedExpertCount;
    c.expertsPerToken = d.expertsPerToken;
    c.sharedExpertCount = 1;
    c.expertIntermediateSize = d.expertIntermediateSize;
    c.routingScoreFunction = d.routingScoreFunction;
    c.topKMethod = cfg.text.topKMethod;
    c.normalizedTopK = true;
    c.routingScale = d.routingScale;
    c.swiGLULimit = d.swiGLULimit;
    c.hyperConnectionMultiplicity = d.hyperConnectionMultiplicity;
    c.hyperConnectionSinkhornIterations = d.hyperConnectionSinkhornIterations;
    c.hyperConnectionEpsilon = d.hyperConnectionEpsilon;
    c.rmsNormEpsilon = d.rmsNormEpsilon;
    c.ropeTheta = d.ropeTheta;
    c.ropeFactor = d.ropeFactor;
    c.ropeOriginalLength = d.ropeOriginalLength;
    c.ropeBetaFast = d.ropeBetaFast;
    c.ropeBetaSlow = d.ropeBetaSlow;
    c.maximumPositionCount = cfg.text.maximumPositionCount;
    c.engramLayerIDs = d.engramLayerIDs;
    c.engramRowCounts = d.engramRowCounts;
    c.engramMaximumNGramSize = d.engramMaximumNGramSize;
    c.engramVocabularySize = d.engramVocabularySize;
    c.engramCompressedVocabularySize = d.engramCompressedVocabularySize;
    c.engramPadTokenID = d.engramPadTokenID;
    c.engramHeadCount = d.engramHeadCount;
    c.engramHeadDimension = d.engramHeadDimension;
    c.draftBlockSize = d.draftBlockSize;
    c.draftNoiseTokenID = d.draftNoiseTokenID;
    c.draftTargetLayerIDs = d.draftTargetLayerIDs;
    c.draftMarkovRank = d.draftMarkovRank;
    c.draftRoutedExpertCount = d.draftRoutedExpertCount;
    c.draftExpertsPerToken = d.draftExpertsPerToken;
    c.visionLayerCount = d.visionLayerCount;
    c.visionHiddenSize = d.visionHiddenSize;
    c.visionHeadCount = d.visionHeadCount;
    c.visionIntermediateSize = d.visionIntermediateSize;
    c.visionPatchSize = d.visionPatchSize;
    c.visionDownsampleRatio = d.visionDownsampleRatio;
    c.visionMaximumTokenCount = d.visionMaximumTokenCount;
    c.visionMinimumPixels = d.visionMinimumPixels;
    c.visionMaximumWidthHeightRatio = d.visionMaximumWidthHeightRatio;
    c.visionRopeTheta = d.visionRopeTheta;
    c.imageTokenID = d.imageTokenID;
    c.tensorDType = cfg.tensorDType;
    c.denseDType = d.denseDType;
    c.expertDType = d.expertDType;
    c.quantizationMethod = cfg.quantization.method;
    c.quantizationActivationScheme = cfg.quantization.activationScheme;
    c.quantizedScaleFormat = cfg.quantization.scaleFormat;
    c.quantizedWeightBlock = cfg.quantization.weightBlockSize;
    c.bosTokenID = cfg.bosTokenID;
    c.eosTokenID = cfg.eosTokenID;
    c.padTokenID = d.engramPadTokenID;
    c.tiesWordEmbeddings = false;
    c.hiddenActivation = cfg.text.hiddenActivation;
    c.firstDecoderBlock = firstDecoderBlock;
    return c;
}

}  // namespace

DeepSeekV41Config DeepSeekV41Config::load(std::string_view inferenceBytes, std::string_view configBytes) {
    const InferenceDocument inference = deepseek_v41::decodeInferenceDocument(inferenceBytes);
    const HuggingFaceDocument config = deepseek_v41::decodeHuggingFaceDocument(configBytes);
    checkSupported(inference, config);
    checkPositive(inference, config);
    checkRelations(inference, config);
    const std::int64_t firstDecoderBlock = checkRatios(inference);
    checkSources(inference);
    checkEngram(inference, config.quantization.weightBlockSize[1]);
    checkScalarsAndTokens(inference, config);
    checkAgreement(inference, config);
    return build(inference, config, firstDecoderBlock);
}

DeepSeekV41Config DeepSeekV41Config::fromFiles(const std::string& inferencePath, const std::string& configPath) {
    const std::string inference = readWholeFile(inferencePath, configurationFileCap);
    const std::string config = readWholeFile(configPath, configurationFileCap);
    return load(inference, config);
}

DeepSeekV41Config DeepSeekV41Config::fromDirectory(const std::string& directory) {
    return fromFiles(directory + "/inference-config.json", directory + "/config.json");
}

}  // namespace corvane
