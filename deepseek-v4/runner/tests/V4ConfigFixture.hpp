// A small DeepSeek V4 configuration for the memory-plan tests, set field by field (the formulas
// read only the sizes, so no document is parsed), and the refusal text of a throwing computation.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane::v4runnertest {

inline constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();

// Three layers: sliding window, ratio 4 and ratio 128.
inline DeepSeekV4Config smallConfig() {
    DeepSeekV4Config config;
    config.hiddenSize = 64;
    config.hyperConnectionMultiplicity = 2;
    config.numberOfAttentionHeads = 4;
    config.attentionHeadDimension = 32;
    config.ropeHeadDimension = 8;
    config.slidingWindow = 128;
    config.indexHeadCount = 2;
    config.indexHeadDimension = 16;
    config.indexTopK = 512;
    config.routedExpertCount = 8;
    config.expertsPerToken = 2;
    config.sharedExpertCount = 1;
    config.expertIntermediateSize = 32;
    config.numberOfLayers = 3;
    config.compressionRatios = {0, 4, 128};
    config.vocabularySize = 100;
    config.maximumPositionCount = 4096;
    config.bosTokenID = 0;
    config.eosTokenID = 1;
    return config;
}

// "value <n>" for a result, else the configuration refusal's text (or the other error's description).
template <typename F>
std::string outcomeOf(F&& compute) {
    try {
        return "value " + std::to_string(compute());
    } catch (const DeepSeekV4Error& error) {
        if (std::holds_alternative<DeepSeekV4Error::Configuration>(error.errorCase())) return error.message();
        return std::string("other: ") + error.what();
    }
}

}  // namespace corvane::v4runnertest
