// The recipe rules both DeepSeek generations share, each worded once: the refusal when the rule is
// broken, none when it holds. Each generation checks them in its own order among its own rules and
// throws the refusal as its unsupported-architecture case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::deepseek {

// The feed-forward activation is SiLU.
std::optional<std::string> activationRefusal(std::string_view hiddenActivation);
// Attention has no bias and no dropout.
std::optional<std::string> attentionRefusal(bool attentionBias, float attentionDropout);
// The decoder keeps an incremental cache.
std::optional<std::string> cacheRefusal(bool useCache);
// The output head is its own tensor, not the embedding.
std::optional<std::string> tiedEmbeddingRefusal(bool tiesWordEmbeddings);
// Routed experts are stored as FP4.
std::optional<std::string> expertDTypeRefusal(std::string_view expertDType);
// Rope scaling is YaRN (any letter case); `key` names where the type was read.
std::optional<std::string> ropeScalingRefusal(std::string_view key, std::string_view type);
// Exactly one shared expert.
std::optional<std::string> sharedExpertRefusal(std::int64_t sharedExpertCount);
// One key/value head (compressed multi-query attention).
std::optional<std::string> keyValueHeadRefusal(std::int64_t keyValueHeadCount);

}  // namespace corvane::deepseek
