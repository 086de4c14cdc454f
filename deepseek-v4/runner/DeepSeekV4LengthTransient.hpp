// The memory a DeepSeek V4 run needs beyond its fixed working set because of its length: the
// per-token activations of a prefill longer than 512 tokens, the attention score and index arrays
// that grow with the prompt, each decode step's growth over a context longer than 575 positions,
// and 2,048 bytes per new token after the 64th. Pure functions of a configuration and two counts;
// every product and sum is checked and refused (DeepSeekV4Error configuration), never wrapped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "model-config/deepseek/DeepSeekV4Config.hpp"

namespace corvane::DeepSeekV4LengthTransient {

// The length transient of a request: prefill part + decode part.
std::uint64_t bytes(const DeepSeekV4Config& config, std::int64_t promptTokens, std::int64_t newTokens);
std::uint64_t prefillBytes(const DeepSeekV4Config& config, std::int64_t promptTokens);
std::uint64_t decodeBytes(const DeepSeekV4Config& config, std::int64_t promptTokens, std::int64_t newTokens);
// The largest attention score array of the prompt's prefill (recorded, not admitted against).
std::uint64_t prefillAttentionBound(const DeepSeekV4Config& config, std::int64_t promptTokens);
// The prefill transient per prompt token: the sum of the nineteen per-token products.
std::int64_t perTokenPrefillBytes(const DeepSeekV4Config& config);
// The checked sum of byte terms.
std::uint64_t sum(std::initializer_list<std::uint64_t> terms);

// The pieces the figures above are made of.

// The checked product of dimensions, starting from 1.
std::uint64_t product(std::initializer_list<std::int64_t> dimensions);
// The distinct compression ratios of the layers, ascending; a negative one is refused.
std::vector<std::int64_t> compressionRatioSet(const DeepSeekV4Config& config);
// The sum of floor(p / ratio) for p = 1 ... positions (0 for ratio 0).
std::uint64_t attentionRowSum(std::int64_t positions, std::int64_t ratio);
// The keys the positions 1 ... positions attend in total at one ratio.
std::uint64_t attendedKeyCount(const DeepSeekV4Config& config, std::int64_t ratio, std::int64_t positions);
std::uint64_t prefillIndexBytes(const DeepSeekV4Config& config, std::int64_t ratio, std::int64_t positions);
// The keys one query attends at `positions` positions.
std::int64_t keysPerQuery(const DeepSeekV4Config& config, std::int64_t ratio, std::int64_t positions);
std::uint64_t decodeStepBytes(const DeepSeekV4Config& config, std::int64_t ratio, std::int64_t positions);

}  // namespace corvane::DeepSeekV4LengthTransient
