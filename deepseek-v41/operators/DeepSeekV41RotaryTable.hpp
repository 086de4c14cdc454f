// A V4.1 block's rotary table: the inverse frequencies (with the YaRN-style correction on
// compressed blocks) and, unless built on demand, the cosine and sine rows of every position.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane {

struct DeepSeekV41RotaryTable {
    std::int64_t dimension = 0;
    std::vector<float> cosines;
    std::vector<float> sines;
    std::int64_t positionCount = 0;
    bool isOnDemand = false;
    std::vector<float> frequencies;

    // The block's table: compressed blocks use the compression base and the correction, window-only
    // blocks the plain base and none. The configuration's block refusal passes through.
    static DeepSeekV41RotaryTable forBlock(const DeepSeekV41Config& config, std::int64_t block,
                                           std::int64_t positionCount, bool onDemand);
    // Checks the arguments (DeepSeekV41Error configuration) and builds the table; a base context
    // length of 0 switches the correction off.
    static DeepSeekV41RotaryTable init(std::int64_t dimension, std::int64_t positionCount,
                                       std::int64_t baseContextLength, bool onDemand, float base, float factor,
                                       float betaFast, float betaSlow);

    // (cosines, sines) of one position inside the table.
    std::pair<std::vector<float>, std::vector<float>> row(std::int64_t position) const;
    static std::pair<std::vector<float>, std::vector<float>> computeRow(std::int64_t position,
                                                                        const std::vector<float>& frequencies);
};

}  // namespace corvane
