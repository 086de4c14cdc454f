// The upstream V4.1 reference whose inference arithmetic this build's model follows: the hub
// repository of the checkpoint and its commit. Session-state files are written with and required to
// carry this revision; run records and forward traces name both.
#pragma once

#include <string_view>

namespace corvane::DeepSeekV41UpstreamInference {

inline constexpr std::string_view repository = "deepseek-ai/DeepSeek-V4.1-Flash";
inline constexpr std::string_view revision = "df42c109f1defefcbfcedbe7d905718a12266e40";

}  // namespace corvane::DeepSeekV41UpstreamInference
