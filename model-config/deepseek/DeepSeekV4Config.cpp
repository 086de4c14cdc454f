#include "model-config/deepseek/DeepSeekV4Config.hpp"

#include <cmath>

#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/common/ConfigText.hpp"
#include "model-config/common/DocumentValues.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

DeepSeekV4Config::Document decodeDocument(const StrictReader& root) {
    DeepSeekV4Config::Document d;
    d.architectures = root.stringArray("architectures");
    d.modelType = root.string("model_type");
    d.attentionBias = root.boolean("attention_bias");
    d.attentionDropout = realMember(root, "attention_dropout");
    d.hiddenActivation = root.string("hidden_act");
    d.hiddenSize = root.int64("hidden_size");
    d.vocabularySize = root.int64("vocab_size");
    d.numberOfLayers = root.int64("num_hidden_layers");
    d.numberOfMTPPredictors = root.int64("num_nextn_predict_layers");
    d.numberOfHashLayers = root.int64("num_hash_layers");
    d.numberOfAttentionHeads = root.int64("num_attention_heads");
    d.numberOfKeyValueHeads = root.int64("num_key_value_heads");
    d.attentionHeadDimension = root.int64("head_dim");
    d.queryLowRank = root.int64("q_lora_rank");
    d.ropeHeadDimension = root.int64("qk_rope_head_dim");
    d.outputGroups = root.int64("o_groups");
    d.outputLowRank = root.int64("o_lora_rank");
    d.slidingWindow = root.int64("sliding_window");
    d.compressionRatios = root.int64Array("compress_ratios");
    d.compressionRopeTheta = realMember(root, "compress_rope_theta");
    d.indexHeadCount = root.int64("index_n_heads");
    d.indexHeadDimension = root.int64("index_head_dim");
    d.indexTopK = root.int64("index_topk");
    d.routedExpertCount = root.int64("n_routed_experts");
    d.expertsPerToken = root.int64("num_experts_per_tok");
    d.sharedExpertCount = root.int64("n_shared_experts");
    d.expertIntermediateSize = root.int64("moe_intermediate_size");
    d.normalizedTopK = root.boolean("norm_topk_prob");
    d.routingScale = realMember(root, "routed_scaling_factor");
    d.routingScoreFunction = root.string("scoring_func");
    d.topKMethod = root.string("topk_method");
    d.swiGLULimit = realMember(root, "swiglu_limit");
    d.hyperConnectionMultiplicity = root.int64("hc_mult");
    d.hyperConnectionSinkhornIterations = root.int64("hc_sinkhorn_iters");
    d.hyperConnectionEpsilon = realMember(root, "hc_eps");
    d.rmsNormEpsilon = realMember(root, "rms_norm_eps");
    d.ropeTheta = realMember(root, "rope_theta");
    d.maximumPositionCount = root.int64("max_position_embeddings");
    d.bosTokenID = root.int64("bos_token_id");
    d.eosTokenID = root.int64("eos_token_id");
    d.tiesWordEmbeddings = root.boolean("tie_word_embeddings");
    d.tensorDType = root.string("torch_dtype");
    d.useCache = root.boolean("use_cache");
    d.expertDType = root.string("expert_dtype");

    const StrictReader quantization = root.member("quantization_config");
    d.quantization.activationScheme = quantization.string("activation_scheme");
    d.quantization.format = quantization.string("fmt");
    d.quantization.method = quantization.string("quant_method");
    d.quantization.scaleFormat = quantization.string("scale_fmt");
    d.quantization.weightBlockSize = quantization.int64Array("weight_block_size");

    const StrictReader rope = root.member("rope_scaling");
    d.ropeScaling.betaFast = rope.int64("beta_fast");
    d.ropeScaling.betaSlow = rope.int64("beta_slow");
    d.ropeScaling.factor = realMember(rope, "factor");
    d.ropeScaling.originalMaximumPositions = rope.int64("original_max_position_embeddings");
    d.ropeScaling.type = rope.string("type");
    return d;
}

[[noreturn]] void unsupported(std::string message) {
    throw DeepSeekV4Error::unsupportedArchitecture(std::move(message));
}
[[noreturn]] void invalid(std::string message) { throw DeepSeekV4Error::configuration(std::move(message)); }

// Steps 2 to 12: the one architecture and recipe this system implements.
void checkSupported(const DeepSeekV4Config::Document& d) {
    if (d.modelType != "deepseek_v4") unsupported("model_type '" + d.modelType + "' is not 'deepseek_v4'");
    if (d.architectures.size() != 1 || d.architectures[0] != "DeepseekV4ForCausalLM") {
        unsupported("architectures " + quotedStringListText(d.architectures) + " do not name DeepseekV4ForCausalLM");
    }
    if (d.hiddenActivation != "silu") unsupported("hidden_act '" + d.hiddenActivation + "' is not silu");
    if (d.attentionBias || !(d.attentionDropout == 0)) {
        unsupported("attention bias or nonzero attention dropout is not implemented");
    }
    if (d.tensorDType != "bfloat16") unsupported("torch_dtype '" + d.tensorDType + "' is not bfloat16");
    if (!d.useCache) unsupported("use_cache is false; the product decoder requires incremental cache semantics");
    if (d.tiesWordEmbeddings) unsupported("tie_word_embeddings is true; the artifact carries a distinct output head");
    if (d.routingScoreFunction != "sqrtsoftplus" || d.topKMethod != "noaux_tc") {
        unsupported("routing requires scoring_func sqrtsoftplus and topk_method noaux_tc");
    }
    if (d.expertDType != "fp4") unsupported("expert_dtype '" + d.expertDType + "' is not fp4");
    const auto& q = d.quantization;
    if (q.method != "fp8" || q.format != "e4m3" || q.scaleFormat != "ue8m0" || q.activationScheme != "dynamic" ||
        q.weightBlockSize != std::vector<std::int64_t>{128, 128}) {
        unsupported("the non-expert quantization is not dynamic e4m3/ue8m0 block-FP8 [128, 128]");
    }
    if (asciiLowercased(d.ropeScaling.type) != "yarn") {
        unsupported("rope_scaling.type '" + d.ropeScaling.type + "' is not yarn");
    }
}

// Steps 13 to 28: sizes, relations, scalars and token ids.
void checkConsistent(const DeepSeekV4Config::Document& d) {
    const std::pair<const char*, std::int64_t> positives[] = {
        {"hidden_size", d.hiddenSize},
        {"vocab_size", d.vocabularySize},
        {"num_hidden_layers", d.numberOfLayers},
        {"num_attention_heads", d.numberOfAttentionHeads},
        {"num_key_value_heads", d.numberOfKeyValueHeads},
        {"head_dim", d.attentionHeadDimension},
        {"q_lora_rank", d.queryLowRank},
        {"qk_rope_head_dim", d.ropeHeadDimension},
        {"o_groups", d.outputGroups},
        {"o_lora_rank", d.outputLowRank},
        {"sliding_window", d.slidingWindow},
        {"index_n_heads", d.indexHeadCount},
        {"index_head_dim", d.indexHeadDimension},
        {"index_topk", d.indexTopK},
        {"n_routed_experts", d.routedExpertCount},
        {"num_experts_per_tok", d.expertsPerToken},
        {"n_shared_experts", d.sharedExpertCount},
        {"moe_intermediate_size", d.expertIntermediateSize},
        {"hc_mult", d.hyperConnectionMultiplicity},
        {"hc_sinkhorn_iters", d.hyperConnectionSinkhornIterations},
        {"rope_scaling.original_max_position_embeddings", d.ropeScaling.originalMaximumPositions},
        {"rope_scaling.beta_fast", d.ropeScaling.betaFast},
        {"rope_scaling.beta_slow", d.ropeScaling.betaSlow},
        {"max_position_embeddings", d.maximumPositionCount},
    };
    for (const auto& [name, value] : positives) DeepSeekV4Config::requirePositive(name, value);

    if (d.numberOfHashLayers < 0 || d.numberOfHashLayers > d.numberOfLayers) {
        invalid("num_hash_layers " + std::to_string(d.numberOfHashLayers) + " is outside 0..." +
                std::to_string(d.numberOfLayers));
    }
    if (d.numberOfMTPPredictors < 0) invalid("num_nextn_predict_layers cannot be negative");
    if (static_cast<std::uint64_t>(d.numberOfLayers) > d.compressionRatios.size()) {
        invalid("compress_ratios has " + std::to_string(d.compressionRatios.size()) + " entries; " +
                "num_hidden_layers requires at least " + std::to_string(d.numberOfLayers));
    }
    for (std::int64_t ratio : d.compressionRatios) {
        if (ratio != 0 && ratio != 4 && ratio != 128)
            unsupported("compress_ratios contains a value other than 0, 4, or 128");
    }
    if (d.ropeHeadDimension >= d.attentionHeadDimension) invalid("qk_rope_head_dim must be smaller than head_dim");
    if (d.outputGroups > d.numberOfAttentionHeads || d.numberOfAttentionHeads % d.outputGroups != 0) {
        invalid("num_attention_heads is not divisible by o_groups");
    }
    if (d.indexHeadCount != d.numberOfAttentionHeads) unsupported("index_n_heads must equal num_attention_heads");
    if (d.indexTopK > d.maximumPositionCount) invalid("index_topk exceeds max_position_embeddings");
    if (d.expertsPerToken > d.routedExpertCount) invalid("num_experts_per_tok exceeds n_routed_experts");
    if (d.sharedExpertCount != 1) {
        unsupported("n_shared_experts " + std::to_string(d.sharedExpertCount) +
                    "; this adapter implements exactly one");
    }
    if (d.numberOfKeyValueHeads != 1) {
        unsupported("num_key_value_heads " + std::to_string(d.numberOfKeyValueHeads) + "; compressed MQA requires one");
    }
    const bool scalarsValid = isPositiveFinite(d.rmsNormEpsilon) && isPositiveFinite(d.hyperConnectionEpsilon) &&
                              isPositiveFinite(d.routingScale) && isPositiveFinite(d.ropeTheta) &&
                              isPositiveFinite(d.compressionRopeTheta) && isPositiveFinite(d.ropeScaling.factor) &&
                              std::isfinite(d.swiGLULimit) && d.swiGLULimit >= 0;
    if (!scalarsValid) invalid("normalization, hyper-connection, routing, SwiGLU, and rope scalars must be finite");
    if (d.ropeScaling.betaFast < d.ropeScaling.betaSlow) {
        invalid("rope_scaling.beta_fast must not be smaller than beta_slow");
    }
    if (d.ropeScaling.originalMaximumPositions > d.maximumPositionCount) {
        invalid("rope_scaling.original_max_position_embeddings exceeds max_position_embeddings");
    }
    const auto inVocabulary = [&](std::int64_t id) { return id >= 0 && id < d.vocabularySize; };
    if (!inVocabulary(d.bosTokenID) || !inVocabulary(d.eosTokenID) || d.bosTokenID == d.eosTokenID) {
        invalid("bos_token_id and eos_token_id must be distinct ids inside the vocabulary");
    }
}

}  // namespace

DeepSeekV4Config::Document DeepSeekV4Config::decode(std::string_view bytes) {
    try {
        return decodeDocument(StrictReader::parse(bytes));
    } catch (const StrictReadError& e) {
        invalid(std::string("config.json could not be decoded: ") + e.what());
    }
}

void DeepSeekV4Config::requirePositive(std::string_view name, std::int64_t value) {
    if (value < 1) invalid(std::string(name) + " must be positive, got " + std::to_string(value));
}

DeepSeekV4Config DeepSeekV4Config::load(std::string_view bytes) {
    const Document d = decode(bytes);
    checkSupported(d);
    checkConsistent(d);

    DeepSeekV4Config c;
    c.modelType = d.modelType;
    c.architecture = d.architectures.front();
    c.hiddenSize = d.hiddenSize;
    c.vocabularySize = d.vocabularySize;
    c.numberOfLayers = d.numberOfLayers;
    c.numberOfMTPPredictors = d.numberOfMTPPredictors;
    c.numberOfHashLayers = d.numberOfHashLayers;
    c.numberOfAttentionHeads = d.numberOfAttentionHeads;
    c.numberOfKeyValueHeads = 1;
    c.attentionHeadDimension = d.attentionHeadDimension;
    c.queryLowRank = d.queryLowRank;
    c.ropeHeadDimension = d.ropeHeadDimension;
    c.outputGroups = d.outputGroups;
    c.outputLowRank = d.outputLowRank;
    c.slidingWindow = d.slidingWindow;
    c.compressionRatios = d.compressionRatios;
    c.compressionRopeTheta = d.compressionRopeTheta;
    c.indexHeadCount = d.numberOfAttentionHeads;
    c.indexHeadDimension = d.indexHeadDimension;
    c.indexTopK = d.indexTopK;
    c.routedExpertCount = d.routedExpertCount;
    c.expertsPerToken = d.expertsPerToken;
    c.sharedExpertCount = 1;
    c.expertIntermediateSize = d.expertIntermediateSize;
    c.normalizedTopK = d.normalizedTopK;
    c.routingScale = d.routingScale;
    c.routingScoreFunction = d.routingScoreFunction;
    c.topKMethod = d.topKMethod;
    c.swiGLULimit = d.swiGLULimit;
    c.hyperConnectionMultiplicity = d.hyperConnectionMultiplicity;
    c.hyperConnectionSinkhornIterations = d.hyperConnectionSinkhornIterations;
    c.hyperConnectionEpsilon = d.hyperConnectionEpsilon;
    c.rmsNormEpsilon = d.rmsNormEpsilon;
    c.ropeTheta = d.ropeTheta;
    c.ropeFactor = d.ropeScaling.factor;
    c.ropeOriginalLength = d.ropeScaling.originalMaximumPositions;
    c.ropeBetaFast = d.ropeScaling.betaFast;
    c.ropeBetaSlow = d.ropeScaling.betaSlow;
    c.maximumPositionCount = d.maximumPositionCount;
    c.bosTokenID = d.bosTokenID;
    c.eosTokenID = d.eosTokenID;
    c.tiesWordEmbeddings = false;
    c.expertDType = d.expertDType;
    c.quantizationMethod = d.quantization.method;
    c.quantizedWeightFormat = d.quantization.format;
    c.quantizedScaleFormat = d.quantization.scaleFormat;
    c.quantizedWeightBlock = d.quantization.weightBlockSize;
    return c;
}

DeepSeekV4Config DeepSeekV4Config::fromFile(const std::string& path) {
    return load(readWholeFile(path, configurationFileCap));
}

std::int64_t DeepSeekV4Config::compressionRatio(std::int64_t layer) const {
    if (layer < 0 || layer >= numberOfLayers || static_cast<std::uint64_t>(layer) >= compressionRatios.size()) {
        invalid("layer " + std::to_string(layer) + " is outside 0..<" + std::to_string(numberOfLayers));
    }
    return compressionRatios[static_cast<std::size_t>(layer)];
}

}  // namespace corvane
