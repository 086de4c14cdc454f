// The bytes a DeepSeek V4 generation keeps for the whole conversation: every main layer's
// sliding-window cache and, in compressed layers, the compressed key/value cache, the index cache
// and the compressor states. Pure functions of a validated configuration and the token counts;
// every product and sum is checked and refused (DeepSeekV4Error) rather than wrapped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model-config/deepseek/DeepSeekV4Config.hpp"

namespace corvane::DeepSeekV4GenerationMemoryBudget {

// The state bytes of all main layers together.
std::uint64_t totalBytes(const DeepSeekV4Config& config, std::int64_t promptTokens, std::int64_t requestedOutputTokens);
// The largest state of any one main layer.
std::uint64_t largestLayerBytes(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                std::int64_t requestedOutputTokens);
// prompt tokens + requested output tokens - 1, checked against the configuration.
std::int64_t positionLimit(const DeepSeekV4Config& config, std::int64_t promptTokens,
                           std::int64_t requestedOutputTokens);
// The state bytes of one main layer for the position limit `positions`.
std::uint64_t layerBytes(const DeepSeekV4Config& config, std::int64_t positions, std::int64_t layer);
// 4 x the product of the shape (4 for an empty shape); `label` names the term in refusals.
std::uint64_t tensorBytes(const std::vector<std::int64_t>& shape, std::string_view label);

}  // namespace corvane::DeepSeekV4GenerationMemoryBudget
