/*
 * Checks single configuration values against the one setting supported for each, returning nothing
 * on a match and a refusal text otherwise. The functions keep no state and do not call one
 * another, so callers may run them in any order. Name mismatches share one wording helper, while
 * the other rules carry their own sentence.
 */
#include "model-config/deepseek/DeepSeekRecipe.hpp"

#include "model-config/common/ConfigText.hpp"
#include "model-config/fields/NameChecks.hpp"

namespace corvane::deepseek {

std::optional<std::string> activationRefusal(std::string_view hiddenActivation) {
    if (hiddenActivation == "silu") return std::nullopt;
    return notNamedText("hidden_act", hiddenActivation, "silu");
}

std::optional<std::string> attentionRefusal(bool attentionBias, float attentionDropout) {
    // A NaN dropout compares unequal to 0 and is therefore refused, while negative zero passes.
    if (!attentionBias && attentionDropout == 0) return std::nullopt;
    return "attention bias or nonzero attention dropout is not implemented";
}

std::optional<std::string> cacheRefusal(bool useCache) {
    if (useCache) return std::nullopt;
    return "use_cache is false; the product decoder requires incremental cache semantics";
}

std::optional<std::string> tiedEmbeddingRefusal(bool tiesWordEmbeddings) {
    if (!tiesWordEmbeddings) return std::nullopt;
    return "tie_word_embeddings is true; the artifact carries a distinct output head";
}

std::optional<std::string> expertDTypeRefusal(std::string_view expertDType) {
    if (expertDType == "fp4") return std::nullopt;
    return notNamedText("expert_dtype", expertDType, "fp4");
}

std::optional<std::string> ropeScalingRefusal(std::string_view key, std::string_view type) {
    // Only the comparison is lowered, so "YaRN" passes, and a refusal is still given the type as
    // it was written.
    if (asciiLowercased(std::string(type)) == "yarn") return std::nullopt;
    return notNamedText(key, type, "yarn");
}

std::optional<std::string> sharedExpertRefusal(std::int64_t sharedExpertCount) {
    // Zero is refused just like two or more.
    if (sharedExpertCount == 1) return std::nullopt;
    return "n_shared_experts " + std::to_string(sharedExpertCount) + "; this adapter implements exactly one";
}

std::optional<std::string> keyValueHeadRefusal(std::int64_t keyValueHeadCount) {
    if (keyValueHeadCount == 1) return std::nullopt;
    return "num_key_value_heads " + std::to_string(keyValueHeadCount) + "; compressed MQA requires one";
}

}  // namespace corvane::deepseek
