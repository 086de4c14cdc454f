/*
 * Turns the bytes of a config.json into a DeepSeekV4Config, or throws a DeepSeekV4Error when a
 * check refuses them. The field tables tie JSON keys to members of a raw Document; load decodes
 * through them, runs one pass for the supported recipe and one for sizes and relations, and copies
 * values into the result only after both succeed. Refusals come in two kinds: unsupported
 * architecture for a recipe not implemented here, and configuration for values that are out of
 * range or contradict each other. After loading, compressionRatio answers per-layer lookups with
 * its own bounds check.
 */
#include "model-config/deepseek/DeepSeekV4Config.hpp"

#include <cmath>

#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/common/ConfigText.hpp"
#include "model-config/common/DocumentValues.hpp"
#include "model-config/deepseek/DeepSeekRecipe.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-config/fields/ConfigFields.hpp"
#include "model-config/fields/NameChecks.hpp"
#include "model-config/fields/SizeChecks.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

using Document = DeepSeekV4Config::Document;
using Quantization = DeepSeekV4Config::Quantization;
using RopeScaling = DeepSeekV4Config::RopeScaling;

// Keys are relative to the quantization_config object. The table is a template argument of
// readSection in documentFields, so it has to be declared before that table.
constexpr ConfigField<Quantization> quantizationFields[] = {
    {"activation_scheme", &Quantization::activationScheme},
    {"fmt", &Quantization::format},
    {"quant_method", &Quantization::method},
    {"scale_fmt", &Quantization::scaleFormat},
    {"weight_block_size", &Quantization::weightBlockSize},
};

// The original_max_position_embeddings key belongs to the nested rope_scaling object;
// checkConsistent later compares it with the top-level max_position_embeddings.
constexpr ConfigField<RopeScaling> ropeScalingFields[] = {
    {"beta_fast", &RopeScaling::betaFast}, {"beta_slow", &RopeScaling::betaSlow},
    {"factor", &RopeScaling::factor},      {"original_max_position_embeddings", &RopeScaling::originalMaximumPositions},
    {"type", &RopeScaling::type},
};

// Adding a row only gets the value into Document. It also needs a check in one of the two passes,
// and a copy in load if the finished config should carry it. The check messages spell these keys
// by hand, so a renamed key must be changed there too.
constexpr ConfigField<Document> documentFields[] = {
    {"architectures", &Document::architectures},
    {"model_type", &Document::modelType},
    {"attention_bias", &Document::attentionBias},
    {"attention_dropout", &Document::attentionDropout},
    {"hidden_act", &Document::hiddenActivation},
    {"hidden_size", &Document::hiddenSize},
    {"vocab_size", &Document::vocabularySize},
    {"num_hidden_layers", &Document::numberOfLayers},
    {"num_nextn_predict_layers", &Document::numberOfMTPPredictors},
    {"num_hash_layers", &Document::numberOfHashLayers},
    {"num_attention_heads", &Document::numberOfAttentionHeads},
    {"num_key_value_heads", &Document::numberOfKeyValueHeads},
    {"head_dim", &Document::attentionHeadDimension},
    {"q_lora_rank", &Document::queryLowRank},
    {"qk_rope_head_dim", &Document::ropeHeadDimension},
    {"o_groups", &Document::outputGroups},
    {"o_lora_rank", &Document::outputLowRank},
    {"sliding_window", &Document::slidingWindow},
    {"compress_ratios", &Document::compressionRatios},
    {"compress_rope_theta", &Document::compressionRopeTheta},
    {"index_n_heads", &Document::indexHeadCount},
    {"index_head_dim", &Document::indexHeadDimension},
    {"index_topk", &Document::indexTopK},
    {"n_routed_experts", &Document::routedExpertCount},
    {"num_experts_per_tok", &Document::expertsPerToken},
    {"n_shared_experts", &Document::sharedExpertCount},
    {"moe_intermediate_size", &Document::expertIntermediateSize},
    {"norm_topk_prob", &Document::normalizedTopK},
    {"routed_scaling_factor", &Document::routingScale},
    {"scoring_func", &Document::routingScoreFunction},
    {"topk_method", &Document::topKMethod},
    {"swiglu_limit", &Document::swiGLULimit},
    {"hc_mult", &Document::hyperConnectionMultiplicity},
    {"hc_sinkhorn_iters", &Document::hyperConnectionSinkhornIterations},
    {"hc_eps", &Document::hyperConnectionEpsilon},
    {"rms_norm_eps", &Document::rmsNormEpsilon},
    {"rope_theta", &Document::ropeTheta},
    {"max_position_embeddings", &Document::maximumPositionCount},
    {"bos_token_id", &Document::bosTokenID},
    {"eos_token_id", &Document::eosTokenID},
    {"tie_word_embeddings", &Document::tiesWordEmbeddings},
    {"torch_dtype", &Document::tensorDType},
    {"use_cache", &Document::useCache},
    {"expert_dtype", &Document::expertDType},
    {"quantization_config", readSection<&Document::quantization, quantizationFields>},
    {"rope_scaling", readSection<&Document::ropeScaling, ropeScalingFields>},
};

// For documents that ask for something outside the implemented recipe, even if their numbers agree
// with each other.
[[noreturn]] void unsupportedV4Config(std::string message) {
    throw DeepSeekV4Error::unsupportedArchitecture(std::move(message));
}
// For values that are out of range or conflict. It is also handed to decodeDocument as its error
// callback, so what the decoder reports through it has the same error kind as a failed size check.
[[noreturn]] void invalidV4Config(std::string message) { throw DeepSeekV4Error::configuration(std::move(message)); }
// The shared check helpers return a message instead of throwing; an empty optional means the value
// passed. This turns a returned message into the unsupported-architecture error.
void refuseUnsupportedV4Config(const std::optional<std::string>& refusal) {
    if (refusal) unsupportedV4Config(*refusal);
}

// The one architecture and recipe this system implements.
void checkSupportedV4Config(const DeepSeekV4Config::Document& d) {
    // The first refusal throws, so a document with several problems reports only the earliest one.
    // The model type and architecture come first, so a config for another model is refused for
    // that and not for some detail further down.
    refuseUnsupportedV4Config(modelTypeRefusal("model_type", d.modelType, "deepseek_v4"));
    refuseUnsupportedV4Config(architectureRefusal(d.architectures, "DeepseekV4ForCausalLM"));
    refuseUnsupportedV4Config(deepseek::activationRefusal(d.hiddenActivation));
    refuseUnsupportedV4Config(deepseek::attentionRefusal(d.attentionBias, d.attentionDropout));
    if (d.tensorDType != "bfloat16") unsupportedV4Config(notNamedText("torch_dtype", d.tensorDType, "bfloat16"));
    refuseUnsupportedV4Config(deepseek::cacheRefusal(d.useCache));
    refuseUnsupportedV4Config(deepseek::tiedEmbeddingRefusal(d.tiesWordEmbeddings));
    // Either name being different is enough to refuse, and both cases share one message.
    if (d.routingScoreFunction != "sqrtsoftplus" || d.topKMethod != "noaux_tc") {
        unsupportedV4Config("routing requires scoring_func sqrtsoftplus and topk_method noaux_tc");
    }
    refuseUnsupportedV4Config(deepseek::expertDTypeRefusal(d.expertDType));
    const auto& q = d.quantization;
    // The block size is compared as a whole vector, so length matters as well as values: [128],
    // [64, 128] and [128, 128, 1] are all refused.
    if (q.method != "fp8" || q.format != "e4m3" || q.scaleFormat != "ue8m0" || q.activationScheme != "dynamic" ||
        q.weightBlockSize != std::vector<std::int64_t>{128, 128}) {
        unsupportedV4Config("the non-expert quantization is not dynamic e4m3/ue8m0 block-FP8 [128, 128]");
    }
    // Only the type is judged here; the numbers of rope_scaling are left to checkConsistent.
    refuseUnsupportedV4Config(deepseek::ropeScalingRefusal("rope_scaling.type", d.ropeScaling.type));
}

// Sizes, relations, scalars and token ids.
void checkConsistent(const DeepSeekV4Config::Document& d) {
    // Each value travels with its JSON key so that a refusal can name it. Token ids,
    // num_hash_layers and num_nextn_predict_layers are absent because zero is valid for them; they
    // get their own checks below.
    const NamedSize positives[] = {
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
    // This has to run before the relations below: o_groups is used as a divisor, and a negative
    // layer count would become a huge number in the unsigned comparison.
    if (const auto refusal = firstNonPositive(positives)) invalidV4Config(*refusal);

    // Both ends are allowed: with 4 layers, 0 through 4 pass and 5 is refused.
    if (d.numberOfHashLayers < 0 || d.numberOfHashLayers > d.numberOfLayers) {
        invalidV4Config("num_hash_layers " + std::to_string(d.numberOfHashLayers) + " is outside 0..." +
                        std::to_string(d.numberOfLayers));
    }
    if (d.numberOfMTPPredictors < 0) invalidV4Config("num_nextn_predict_layers cannot be negative");
    // Surplus entries are accepted: 4 layers pass with 5 ratios but not with 3.
    if (static_cast<std::uint64_t>(d.numberOfLayers) > d.compressionRatios.size()) {
        invalidV4Config("compress_ratios has " + std::to_string(d.compressionRatios.size()) + " entries; " +
                        "num_hidden_layers requires at least " + std::to_string(d.numberOfLayers));
    }
    // The loop covers surplus entries too, so an 8 in a position beyond the last layer still
    // refuses the document.
    for (std::int64_t ratio : d.compressionRatios) {
        if (ratio != 0 && ratio != 4 && ratio != 128)
            unsupportedV4Config("compress_ratios contains a value other than 0, 4, or 128");
    }
    // Equality is refused as well, so head_dim always exceeds the rope part by at least one.
    if (d.ropeHeadDimension >= d.attentionHeadDimension)
        invalidV4Config("qk_rope_head_dim must be smaller than head_dim");
    // For example, 8 heads pass with 4 groups, but fail with 3 (remainder 2) and with 16 (more
    // groups than heads).
    if (d.outputGroups > d.numberOfAttentionHeads || d.numberOfAttentionHeads % d.outputGroups != 0) {
        invalidV4Config("num_attention_heads is not divisible by o_groups");
    }
    if (d.indexHeadCount != d.numberOfAttentionHeads)
        unsupportedV4Config("index_n_heads must equal num_attention_heads");
    if (d.indexTopK > d.maximumPositionCount) invalidV4Config("index_topk exceeds max_position_embeddings");
    if (d.expertsPerToken > d.routedExpertCount) invalidV4Config("num_experts_per_tok exceeds n_routed_experts");
    refuseUnsupportedV4Config(deepseek::sharedExpertRefusal(d.sharedExpertCount));
    refuseUnsupportedV4Config(deepseek::keyValueHeadRefusal(d.numberOfKeyValueHeads));
    // The SwiGLU limit is tested apart from the others because zero is accepted for it; infinity
    // and NaN are still refused.
    const bool scalarsValid = isPositiveFinite(d.rmsNormEpsilon) && isPositiveFinite(d.hyperConnectionEpsilon) &&
                              isPositiveFinite(d.routingScale) && isPositiveFinite(d.ropeTheta) &&
                              isPositiveFinite(d.compressionRopeTheta) && isPositiveFinite(d.ropeScaling.factor) &&
                              std::isfinite(d.swiGLULimit) && d.swiGLULimit >= 0;
    if (!scalarsValid)
        invalidV4Config("normalization, hyper-connection, routing, SwiGLU, and rope scalars must be finite");
    // Equal values pass: 32 and 1 are fine, 1 and 1 are fine, 1 and 32 are refused.
    if (d.ropeScaling.betaFast < d.ropeScaling.betaSlow) {
        invalidV4Config("rope_scaling.beta_fast must not be smaller than beta_slow");
    }
    if (d.ropeScaling.originalMaximumPositions > d.maximumPositionCount) {
        invalidV4Config("rope_scaling.original_max_position_embeddings exceeds max_position_embeddings");
    }
    // The range is half-open: with a vocabulary of 1000, ids 0 and 999 are inside and 1000 is not.
    const auto inVocabulary = [&](std::int64_t id) { return id >= 0 && id < d.vocabularySize; };
    if (!inVocabulary(d.bosTokenID) || !inVocabulary(d.eosTokenID) || d.bosTokenID == d.eosTokenID) {
        invalidV4Config("bos_token_id and eos_token_id must be distinct ids inside the vocabulary");
    }
}

}  // namespace

// The returned Document has only been decoded; neither the recipe nor the relations between its
// values have been checked yet.
DeepSeekV4Config::Document DeepSeekV4Config::decode(std::string_view bytes) {
    return decodeDocument<Document>(bytes, "config.json", documentFields, invalidV4Config);
}

// Applies the same lower bound to a single named value: 1 passes, while 0 and negative values
// throw a configuration error.
void DeepSeekV4Config::requirePositive(std::string_view name, std::int64_t value) {
    if (value < 1) invalidV4Config(notPositiveText(name, value));
}

// The recipe check runs before the consistency check, so a foreign model type is reported as
// unsupported before its sizes are judged.
DeepSeekV4Config DeepSeekV4Config::load(std::string_view bytes) {
    const Document d = decode(bytes);
    checkSupportedV4Config(d);
    checkConsistent(d);

    DeepSeekV4Config c;
    c.modelType = d.modelType;
    // Taking the front needs a non-empty list, so this relies on the architecture check having
    // refused an empty one.
    c.architecture = d.architectures.front();
    c.hiddenSize = d.hiddenSize;
    c.vocabularySize = d.vocabularySize;
    c.numberOfLayers = d.numberOfLayers;
    c.numberOfMTPPredictors = d.numberOfMTPPredictors;
    c.numberOfHashLayers = d.numberOfHashLayers;
    c.numberOfAttentionHeads = d.numberOfAttentionHeads;
    // Written as a constant, as are sharedExpertCount and tiesWordEmbeddings below. Each matches
    // the document only as long as its refusal helper admits no other value, so loosening one of
    // those checks means copying the field here instead.
    c.numberOfKeyValueHeads = 1;
    c.attentionHeadDimension = d.attentionHeadDimension;
    c.queryLowRank = d.queryLowRank;
    c.ropeHeadDimension = d.ropeHeadDimension;
    c.outputGroups = d.outputGroups;
    c.outputLowRank = d.outputLowRank;
    c.slidingWindow = d.slidingWindow;
    c.compressionRatios = d.compressionRatios;
    c.compressionRopeTheta = d.compressionRopeTheta;
    // Taken from the attention heads; checkConsistent has already required index_n_heads to be
    // equal.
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
    // The nested rope_scaling values are flattened into plain members here; the type is not
    // carried over, having served only the recipe check.
    c.ropeFactor = d.ropeScaling.factor;
    c.ropeOriginalLength = d.ropeScaling.originalMaximumPositions;
    c.ropeBetaFast = d.ropeScaling.betaFast;
    c.ropeBetaSlow = d.ropeScaling.betaSlow;
    c.maximumPositionCount = d.maximumPositionCount;
    c.bosTokenID = d.bosTokenID;
    c.eosTokenID = d.eosTokenID;
    c.tiesWordEmbeddings = false;
    c.expertDType = d.expertDType;
    // The activation scheme is left out of the result, since the recipe check admits only
    // "dynamic".
    c.quantizationMethod = d.quantization.method;
    c.quantizedWeightFormat = d.quantization.format;
    c.quantizedScaleFormat = d.quantization.scaleFormat;
    c.quantizedWeightBlock = d.quantization.weightBlockSize;
    return c;
}

// The file goes through the same checks as load. Nothing is caught here, so a failure in
// readWholeFile reaches the caller as it was thrown.
DeepSeekV4Config DeepSeekV4Config::fromFile(const std::string& path) {
    return load(readWholeFile(path, configurationFileCap));
}

std::int64_t DeepSeekV4Config::compressionRatio(std::int64_t layer) const {
    // Both upper bounds matter. With 4 layers and 5 ratios, layer 3 is answered and layer 4 throws
    // although an entry exists; the size test keeps the index valid if the list is shorter than
    // the layer count. The negative test comes first because the casts would turn -1 into a huge
    // index.
    if (layer < 0 || layer >= numberOfLayers || static_cast<std::uint64_t>(layer) >= compressionRatios.size()) {
        invalidV4Config("layer " + std::to_string(layer) + " is outside 0..<" + std::to_string(numberOfLayers));
    }
    return compressionRatios[static_cast<std::size_t>(layer)];
}

}  // namespace corvane
