#include "model-config/deepseek/DeepSeekV41Documents.hpp"

#include "model-config/common/DocumentValues.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane::deepseek_v41 {

namespace {

InferenceDocument readInference(const StrictReader& r) {
    InferenceDocument d;
    d.vocabularySize = r.int64("vocab_size");
    d.hiddenSize = r.int64("dim");
    d.expertIntermediateSize = r.int64("moe_inter_dim");
    d.numberOfLayers = r.int64("n_layers");
    d.numberOfDraftLayers = r.int64("n_mtp_layers");
    d.draftBlockSize = r.int64("dspark_block_size");
    d.draftNoiseTokenID = r.int64("dspark_noise_token_id");
    d.draftTargetLayerIDs = r.int64Array("dspark_target_layer_ids");
    d.draftMarkovRank = r.int64("dspark_markov_rank");
    d.draftRoutedExpertCount = r.int64("dspark_n_routed_experts");
    d.draftExpertsPerToken = r.int64("dspark_n_activated_experts");
    d.numberOfAttentionHeads = r.int64("n_heads");
    d.routedExpertCount = r.int64("n_routed_experts");
    d.sharedExpertCount = r.int64("n_shared_experts");
    d.expertsPerToken = r.int64("n_activated_experts");
    d.routingScoreFunction = r.string("score_func");
    d.routingScale = realMember(r, "route_scale");
    d.swiGLULimit = realMember(r, "swiglu_limit");
    d.queryLowRank = r.int64("q_lora_rank");
    d.attentionHeadDimension = r.int64("head_dim");
    d.ropeHeadDimension = r.int64("rope_head_dim");
    d.rmsNormEpsilon = realMember(r, "norm_eps");
    d.outputGroups = r.int64("o_groups");
    d.outputLowRank = r.int64("o_lora_rank");
    d.slidingWindow = r.int64("window_size");
    d.keyValueSourceLayers = r.int64Array("kv_source_layers");
    d.indexSourceLayers = r.int64Array("index_source_layers");
    d.ropeOriginalLength = r.int64("original_seq_len");
    d.ropeTheta = realMember(r, "rope_theta");
    d.ropeFactor = realMember(r, "rope_factor");
    d.ropeBetaFast = r.int64("beta_fast");
    d.ropeBetaSlow = r.int64("beta_slow");
    d.indexHeadCount = r.int64("index_n_heads");
    d.indexHeadDimension = r.int64("index_head_dim");
    d.indexTopK = r.int64("index_topk");
    d.candidateSourceLayer = r.int64("candidate_source_layer");
    d.candidateTopKBlocks = r.int64("candidate_topk_blocks");
    d.candidateBlockSize = r.int64("candidate_block_size");
    d.hyperConnectionMultiplicity = r.int64("hc_mult");
    d.hyperConnectionSinkhornIterations = r.int64("hc_sinkhorn_iters");
    d.hyperConnectionEpsilon = realMember(r, "hc_eps");
    d.engramLayerIDs = r.int64Array("engram_layer_ids");
    d.engramVocabularySize = r.int64("engram_vocab_size");
    d.engramRowCounts = r.uint64Array("engram_num_embeddings");
    d.engramMaximumNGramSize = r.int64("engram_max_ngram_size");
    d.engramPadTokenID = r.int64("engram_pad_id");
    d.engramCompressedVocabularySize = r.int64("engram_compressed_vocab_size");
    d.engramHeadCount = r.int64("engram_n_heads");
    d.engramHeadDimension = r.int64("engram_head_dim");
    d.denseDType = r.string("dtype");
    d.expertDType = r.string("expert_dtype");
    d.compressionRopeTheta = realMember(r, "compress_rope_theta");
    d.compressionRatios = r.int64Array("compress_ratios");
    d.visionLayerCount = r.int64("vision_n_layers");
    d.visionHiddenSize = r.int64("vision_dim");
    d.visionHeadCount = r.int64("vision_n_heads");
    d.visionIntermediateSize = r.int64("vision_inter_dim");
    d.visionPatchSize = r.int64("vision_patch_size");
    d.visionDownsampleRatio = r.int64("vision_downsample_ratio");
    d.visionMaximumTokenCount = r.int64("vision_max_n_token");
    d.visionMinimumPixels = r.int64("vision_min_pixels");
    d.visionMaximumWidthHeightRatio = optionalRealMember(r, "vision_max_wh_ratio");
    d.visionRopeTheta = realMember(r, "vision_rope_theta");
    d.imageTokenID = r.int64("image_token_id");
    return d;
}

Quantization readQuantization(const StrictReader& r) {
    Quantization q;
    q.method = r.string("quant_method");
    q.activationScheme = r.string("activation_scheme");
    q.scaleFormat = r.string("scale_fmt");
    q.expertDType = r.string("expert_dtype");
    q.weightBlockSize = r.int64Array("weight_block_size");
    return q;
}

RopeScaling readRopeScaling(const StrictReader& r) {
    RopeScaling s;
    s.type = r.string("rope_type");
    s.factor = realMember(r, "factor");
    s.originalMaximumPositions = r.int64("original_max_position_embeddings");
    s.betaFast = r.int64("beta_fast");
    s.betaSlow = r.int64("beta_slow");
    return s;
}

TextDocument readText(const StrictReader& r) {
    TextDocument t;
    t.modelType = r.string("model_type");
    t.vocabularySize = r.int64("vocab_size");
    t.hiddenSize = r.int64("hidden_size");
    t.expertIntermediateSize = r.int64("moe_intermediate_size");
    t.numberOfLayers = r.int64("num_hidden_layers");
    t.numberOfAttentionHeads = r.int64("num_attention_heads");
    t.numberOfKeyValueHeads = r.int64("num_key_value_heads");
    t.attentionHeadDimension = r.int64("head_dim");
    t.ropeHeadDimension = r.int64("qk_rope_head_dim");
    t.queryLowRank = r.int64("q_lora_rank");
    t.outputLowRank = r.int64("o_lora_rank");
    t.outputGroups = r.int64("o_groups");
    t.hiddenActivation = r.string("hidden_act");
    t.swiGLULimit = realMember(r, "swiglu_limit");
    t.rmsNormEpsilon = realMember(r, "rms_norm_eps");
    t.attentionBias = r.boolean("attention_bias");
    t.attentionDropout = realMember(r, "attention_dropout");
    t.useCache = r.boolean("use_cache");
    t.tiesWordEmbeddings = r.boolean("tie_word_embeddings");
    t.maximumPositionCount = r.int64("max_position_embeddings");
    t.ropeTheta = realMember(r, "rope_theta");
    t.ropeScaling = readRopeScaling(r.member("rope_scaling"));
    t.routedExpertCount = r.int64("n_routed_experts");
    t.sharedExpertCount = r.int64("n_shared_experts");
    t.expertsPerToken = r.int64("num_experts_per_tok");
    t.routingScoreFunction = r.string("scoring_func");
    t.topKMethod = r.string("topk_method");
    t.normalizedTopK = r.boolean("norm_topk_prob");
    t.routingScale = realMember(r, "routed_scaling_factor");
    t.slidingWindow = r.int64("sliding_window");
    t.compressionRatios = r.int64Array("compress_ratios");
    t.compressionRopeTheta = realMember(r, "compress_rope_theta");
    t.keyValueSourceLayers = r.int64Array("kv_source_layer_ids");
    t.indexSourceLayers = r.int64Array("index_source_layer_ids");
    t.indexHeadCount = r.int64("index_n_heads");
    t.indexHeadDimension = r.int64("index_head_dim");
    t.indexTopK = r.int64("index_topk");
    t.candidateSourceLayer = r.int64("candidate_source_layer_id");
    t.candidateTopKBlocks = r.int64("candidate_topk_blocks");
    t.candidateBlockSize = r.int64("candidate_block_size");
    t.hyperConnectionMultiplicity = r.int64("hc_mult");
    t.hyperConnectionSinkhornIterations = r.int64("hc_sinkhorn_iters");
    t.hyperConnectionEpsilon = realMember(r, "hc_eps");
    t.engramLayerIDs = r.int64Array("engram_layer_ids");
    t.engramRowCounts = r.uint64Array("engram_num_embeddings");
    t.engramMaximumNGramSize = r.int64("engram_max_ngram_size");
    t.engramVocabularySize = r.int64("engram_vocab_size");
    t.engramHeadCount = r.int64("engram_n_heads");
    t.engramHeadDimension = r.int64("engram_head_dim");
    t.engramPadTokenID = r.int64("engram_pad_token_id");
    t.engramCompressedVocabularySize = r.int64("engram_compressed_vocab_size");
    t.numberOfDraftLayers = r.int64("num_nextn_predict_layers");
    t.draftBlockSize = r.int64("dspark_block_size");
    t.draftNoiseTokenID = r.int64("dspark_noise_token_id");
    t.draftTargetLayerIDs = r.int64Array("dspark_target_layer_ids");
    t.draftMarkovRank = r.int64("dspark_markov_rank");
    t.draftRoutedExpertCount = r.int64("dspark_n_routed_experts");
    t.draftExpertsPerToken = r.int64("dspark_num_experts_per_tok");
    return t;
}

VisionDocument readVision(const StrictReader& r) {
    VisionDocument v;
    v.modelType = r.string("model_type");
    v.numberOfLayers = r.int64("num_hidden_layers");
    v.hiddenSize = r.int64("hidden_size");
    v.numberOfAttentionHeads = r.int64("num_attention_heads");
    v.intermediateSize = r.int64("intermediate_size");
    v.patchSize = r.int64("patch_size");
    v.ropeTheta = realMember(r, "rope_theta");
    v.downsampleRatio = r.int64("downsample_ratio");
    v.maximumImageTokens = r.int64("max_image_tokens");
    v.minimumPixels = r.int64("min_pixels");
    v.maximumWidthHeightRatio = optionalRealMember(r, "max_wh_ratio");
    return v;
}

HuggingFaceDocument readHuggingFace(const StrictReader& r) {
    HuggingFaceDocument d;
    d.architectures = r.stringArray("architectures");
    d.modelType = r.string("model_type");
    d.tensorDType = r.string("dtype");
    d.bosTokenID = r.int64("bos_token_id");
    d.eosTokenID = r.int64("eos_token_id");
    d.padTokenID = r.int64("pad_token_id");
    d.imageTokenID = r.int64("image_token_id");
    d.quantization = readQuantization(r.member("quantization_config"));
    d.text = readText(r.member("text_config"));
    d.vision = readVision(r.member("vision_config"));
    return d;
}

template <typename Read>
auto decode(std::string_view bytes, const char* documentName, Read read) {
    try {
        return read(StrictReader::parse(bytes));
    } catch (const StrictReadError& e) {
        throw DeepSeekV41Error::configuration(std::string(documentName) + " could not be decoded: " + e.what());
    }
}

}  // namespace

InferenceDocument decodeInferenceDocument(std::string_view bytes) {
    return decode(bytes, "inference/config.json", readInference);
}

HuggingFaceDocument decodeHuggingFaceDocument(std::string_view bytes) {
    return decode(bytes, "config.json", readHuggingFace);
}

}  // namespace corvane::deepseek_v41
