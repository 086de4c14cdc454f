#include "model-config/deepseek/DeepSeekV41Documents.hpp"

#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/fields/ConfigFields.hpp"

namespace corvane::deepseek_v41 {

namespace {

constexpr ConfigField<InferenceDocument> inferenceFields[] = {
    {"vocab_size", &InferenceDocument::vocabularySize},
    {"dim", &InferenceDocument::hiddenSize},
    {"moe_inter_dim", &InferenceDocument::expertIntermediateSize},
    {"n_layers", &InferenceDocument::numberOfLayers},
    {"n_mtp_layers", &InferenceDocument::numberOfDraftLayers},
    {"dspark_block_size", &InferenceDocument::draftBlockSize},
    {"dspark_noise_token_id", &InferenceDocument::draftNoiseTokenID},
    {"dspark_target_layer_ids", &InferenceDocument::draftTargetLayerIDs},
    {"dspark_markov_rank", &InferenceDocument::draftMarkovRank},
    {"dspark_n_routed_experts", &InferenceDocument::draftRoutedExpertCount},
    {"dspark_n_activated_experts", &InferenceDocument::draftExpertsPerToken},
    {"n_heads", &InferenceDocument::numberOfAttentionHeads},
    {"n_routed_experts", &InferenceDocument::routedExpertCount},
    {"n_shared_experts", &InferenceDocument::sharedExpertCount},
    {"n_activated_experts", &InferenceDocument::expertsPerToken},
    {"score_func", &InferenceDocument::routingScoreFunction},
    {"route_scale", &InferenceDocument::routingScale},
    {"swiglu_limit", &InferenceDocument::swiGLULimit},
    {"q_lora_rank", &InferenceDocument::queryLowRank},
    {"head_dim", &InferenceDocument::attentionHeadDimension},
    {"rope_head_dim", &InferenceDocument::ropeHeadDimension},
    {"norm_eps", &InferenceDocument::rmsNormEpsilon},
    {"o_groups", &InferenceDocument::outputGroups},
    {"o_lora_rank", &InferenceDocument::outputLowRank},
    {"window_size", &InferenceDocument::slidingWindow},
    {"kv_source_layers", &InferenceDocument::keyValueSourceLayers},
    {"index_source_layers", &InferenceDocument::indexSourceLayers},
    {"original_seq_len", &InferenceDocument::ropeOriginalLength},
    {"rope_theta", &InferenceDocument::ropeTheta},
    {"rope_factor", &InferenceDocument::ropeFactor},
    {"beta_fast", &InferenceDocument::ropeBetaFast},
    {"beta_slow", &InferenceDocument::ropeBetaSlow},
    {"index_n_heads", &InferenceDocument::indexHeadCount},
    {"index_head_dim", &InferenceDocument::indexHeadDimension},
    {"index_topk", &InferenceDocument::indexTopK},
    {"candidate_source_layer", &InferenceDocument::candidateSourceLayer},
    {"candidate_topk_blocks", &InferenceDocument::candidateTopKBlocks},
    {"candidate_block_size", &InferenceDocument::candidateBlockSize},
    {"hc_mult", &InferenceDocument::hyperConnectionMultiplicity},
    {"hc_sinkhorn_iters", &InferenceDocument::hyperConnectionSinkhornIterations},
    {"hc_eps", &InferenceDocument::hyperConnectionEpsilon},
    {"engram_layer_ids", &InferenceDocument::engramLayerIDs},
    {"engram_vocab_size", &InferenceDocument::engramVocabularySize},
    {"engram_num_embeddings", &InferenceDocument::engramRowCounts},
    {"engram_max_ngram_size", &InferenceDocument::engramMaximumNGramSize},
    {"engram_pad_id", &InferenceDocument::engramPadTokenID},
    {"engram_compressed_vocab_size", &InferenceDocument::engramCompressedVocabularySize},
    {"engram_n_heads", &InferenceDocument::engramHeadCount},
    {"engram_head_dim", &InferenceDocument::engramHeadDimension},
    {"dtype", &InferenceDocument::denseDType},
    {"expert_dtype", &InferenceDocument::expertDType},
    {"compress_rope_theta", &InferenceDocument::compressionRopeTheta},
    {"compress_ratios", &InferenceDocument::compressionRatios},
    {"vision_n_layers", &InferenceDocument::visionLayerCount},
    {"vision_dim", &InferenceDocument::visionHiddenSize},
    {"vision_n_heads", &InferenceDocument::visionHeadCount},
    {"vision_inter_dim", &InferenceDocument::visionIntermediateSize},
    {"vision_patch_size", &InferenceDocument::visionPatchSize},
    {"vision_downsample_ratio", &InferenceDocument::visionDownsampleRatio},
    {"vision_max_n_token", &InferenceDocument::visionMaximumTokenCount},
    {"vision_min_pixels", &InferenceDocument::visionMinimumPixels},
    {"vision_max_wh_ratio", &InferenceDocument::visionMaximumWidthHeightRatio},
    {"vision_rope_theta", &InferenceDocument::visionRopeTheta},
    {"image_token_id", &InferenceDocument::imageTokenID},
};

constexpr ConfigField<Quantization> quantizationFields[] = {
    {"quant_method", &Quantization::method},
    {"activation_scheme", &Quantization::activationScheme},
    {"scale_fmt", &Quantization::scaleFormat},
    {"expert_dtype", &Quantization::expertDType},
    {"weight_block_size", &Quantization::weightBlockSize},
};

constexpr ConfigField<RopeScaling> ropeScalingFields[] = {
    {"rope_type", &RopeScaling::type},
    {"factor", &RopeScaling::factor},
    {"original_max_position_embeddings", &RopeScaling::originalMaximumPositions},
    {"beta_fast", &RopeScaling::betaFast},
    {"beta_slow", &RopeScaling::betaSlow},
};

constexpr ConfigField<TextDocument> textFields[] = {
    {"model_type", &TextDocument::modelType},
    {"vocab_size", &TextDocument::vocabularySize},
    {"hidden_size", &TextDocument::hiddenSize},
    {"moe_intermediate_size", &TextDocument::expertIntermediateSize},
    {"num_hidden_layers", &TextDocument::numberOfLayers},
    {"num_attention_heads", &TextDocument::numberOfAttentionHeads},
    {"num_key_value_heads", &TextDocument::numberOfKeyValueHeads},
    {"head_dim", &TextDocument::attentionHeadDimension},
    {"qk_rope_head_dim", &TextDocument::ropeHeadDimension},
    {"q_lora_rank", &TextDocument::queryLowRank},
    {"o_lora_rank", &TextDocument::outputLowRank},
    {"o_groups", &TextDocument::outputGroups},
    {"hidden_act", &TextDocument::hiddenActivation},
    {"swiglu_limit", &TextDocument::swiGLULimit},
    {"rms_norm_eps", &TextDocument::rmsNormEpsilon},
    {"attention_bias", &TextDocument::attentionBias},
    {"attention_dropout", &TextDocument::attentionDropout},
    {"use_cache", &TextDocument::useCache},
    {"tie_word_embeddings", &TextDocument::tiesWordEmbeddings},
    {"max_position_embeddings", &TextDocument::maximumPositionCount},
    {"rope_theta", &TextDocument::ropeTheta},
    {"rope_scaling", readSection<&TextDocument::ropeScaling, ropeScalingFields>},
    {"n_routed_experts", &TextDocument::routedExpertCount},
    {"n_shared_experts", &TextDocument::sharedExpertCount},
    {"num_experts_per_tok", &TextDocument::expertsPerToken},
    {"scoring_func", &TextDocument::routingScoreFunction},
    {"topk_method", &TextDocument::topKMethod},
    {"norm_topk_prob", &TextDocument::normalizedTopK},
    {"routed_scaling_factor", &TextDocument::routingScale},
    {"sliding_window", &TextDocument::slidingWindow},
    {"compress_ratios", &TextDocument::compressionRatios},
    {"compress_rope_theta", &TextDocument::compressionRopeTheta},
    {"kv_source_layer_ids", &TextDocument::keyValueSourceLayers},
    {"index_source_layer_ids", &TextDocument::indexSourceLayers},
    {"index_n_heads", &TextDocument::indexHeadCount},
    {"index_head_dim", &TextDocument::indexHeadDimension},
    {"index_topk", &TextDocument::indexTopK},
    {"candidate_source_layer_id", &TextDocument::candidateSourceLayer},
    {"candidate_topk_blocks", &TextDocument::candidateTopKBlocks},
    {"candidate_block_size", &TextDocument::candidateBlockSize},
    {"hc_mult", &TextDocument::hyperConnectionMultiplicity},
    {"hc_sinkhorn_iters", &TextDocument::hyperConnectionSinkhornIterations},
    {"hc_eps", &TextDocument::hyperConnectionEpsilon},
    {"engram_layer_ids", &TextDocument::engramLayerIDs},
    {"engram_num_embeddings", &TextDocument::engramRowCounts},
    {"engram_max_ngram_size", &TextDocument::engramMaximumNGramSize},
    {"engram_vocab_size", &TextDocument::engramVocabularySize},
    {"engram_n_heads", &TextDocument::engramHeadCount},
    {"engram_head_dim", &TextDocument::engramHeadDimension},
    {"engram_pad_token_id", &TextDocument::engramPadTokenID},
    {"engram_compressed_vocab_size", &TextDocument::engramCompressedVocabularySize},
    {"num_nextn_predict_layers", &TextDocument::numberOfDraftLayers},
    {"dspark_block_size", &TextDocument::draftBlockSize},
    {"dspark_noise_token_id", &TextDocument::draftNoiseTokenID},
    {"dspark_target_layer_ids", &TextDocument::draftTargetLayerIDs},
    {"dspark_markov_rank", &TextDocument::draftMarkovRank},
    {"dspark_n_routed_experts", &TextDocument::draftRoutedExpertCount},
    {"dspark_num_experts_per_tok", &TextDocument::draftExpertsPerToken},
};

constexpr ConfigField<VisionDocument> visionFields[] = {
    {"model_type", &VisionDocument::modelType},
    {"num_hidden_layers", &VisionDocument::numberOfLayers},
    {"hidden_size", &VisionDocument::hiddenSize},
    {"num_attention_heads", &VisionDocument::numberOfAttentionHeads},
    {"intermediate_size", &VisionDocument::intermediateSize},
    {"patch_size", &VisionDocument::patchSize},
    {"rope_theta", &VisionDocument::ropeTheta},
    {"downsample_ratio", &VisionDocument::downsampleRatio},
    {"max_image_tokens", &VisionDocument::maximumImageTokens},
    {"min_pixels", &VisionDocument::minimumPixels},
    {"max_wh_ratio", &VisionDocument::maximumWidthHeightRatio},
};

constexpr ConfigField<HuggingFaceDocument> huggingFaceFields[] = {
    {"architectures", &HuggingFaceDocument::architectures},
    {"model_type", &HuggingFaceDocument::modelType},
    {"dtype", &HuggingFaceDocument::tensorDType},
    {"bos_token_id", &HuggingFaceDocument::bosTokenID},
    {"eos_token_id", &HuggingFaceDocument::eosTokenID},
    {"pad_token_id", &HuggingFaceDocument::padTokenID},
    {"image_token_id", &HuggingFaceDocument::imageTokenID},
    {"quantization_config", readSection<&HuggingFaceDocument::quantization, quantizationFields>},
    {"text_config", readSection<&HuggingFaceDocument::text, textFields>},
    {"vision_config", readSection<&HuggingFaceDocument::vision, visionFields>},
};

[[noreturn]] void invalid(std::string message) { throw DeepSeekV41Error::configuration(std::move(message)); }

}  // namespace

InferenceDocument decodeInferenceDocument(std::string_view bytes) {
    return decodeDocument<InferenceDocument>(bytes, "inference/config.json", inferenceFields, invalid);
}

HuggingFaceDocument decodeHuggingFaceDocument(std::string_view bytes) {
    return decodeDocument<HuggingFaceDocument>(bytes, "config.json", huggingFaceFields, invalid);
}

}  // namespace corvane::deepseek_v41
