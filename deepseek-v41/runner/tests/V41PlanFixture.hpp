// Test support of the V4.1 memory plan tests: a small configuration with the fields the plan reads,
// and a stand-in pass estimate (linear in the pass's ids and context, plus a window term for a
// continuing pass) that the Python re-derivation mirrors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::v41plantest {

// Two blocks: a window-only block and a ratio-4 key/value source; 64-wide heads, a 128-row window.
inline DeepSeekV41Config smallConfig() {
    DeepSeekV41Config config;
    config.hiddenSize = 256;
    config.numberOfLayers = 2;
    config.attentionHeadDimension = 64;
    config.slidingWindow = 128;
    config.compressionRatios = {0, 4};
    config.keyValueSourceLayers = {1};
    config.indexHeadCount = 4;
    config.indexHeadDimension = 32;
    config.routedExpertCount = 8;
    config.expertsPerToken = 2;
    config.maximumPositionCount = 1 << 20;
    return config;
}

// t x 16H + c x (8 index heads + 16) + (4 x window x head dimension when continuing); negative
// sizes count as 0; beyond 64 bits is a configuration refusal.
inline std::uint64_t testPassTransient(const DeepSeekV41Config& c, std::int64_t tokens, std::int64_t context,
                                       bool continues) {
    const auto nonNegative = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
    const auto perToken = checkedMultiply(nonNegative(c.hiddenSize), std::uint64_t{16});
    const auto perPosition =
        checkedAdd(checkedMultiply(nonNegative(c.indexHeadCount), std::uint64_t{8}), std::uint64_t{16});
    const auto window =
        continues
            ? checkedMultiply(checkedMultiply(nonNegative(c.slidingWindow), nonNegative(c.attentionHeadDimension)),
                              std::uint64_t{4})
            : std::optional<std::uint64_t>(0);
    const auto a = checkedMultiply(perToken, nonNegative(tokens));
    const auto b = checkedMultiply(perPosition, nonNegative(context));
    const auto total = a && b && window ? checkedAdd(checkedAdd(*a, *b), *window) : std::nullopt;
    if (!total) throw DeepSeekV41Error::configuration("the test pass estimate exceeds UInt64.max");
    return *total;
}

inline DeepSeekV41ProductMemoryBudget::PassTransientTotal passTransient() { return testPassTransient; }

}  // namespace corvane::v41plantest
