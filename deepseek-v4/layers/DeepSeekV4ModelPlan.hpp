// The schedule of a DeepSeek V4 model's main layers: which kind each layer is (sliding-window hash,
// ratio-4 indexed with token-hash or learned routing, ratio-128 learned) with its checked geometry.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"

namespace corvane {

struct DeepSeekV4LayerPlan {
    using Case = std::variant<DeepSeekV4HashWindowBlock::Geometry, DeepSeekV4CompressedIndexedBlock::Geometry,
                              DeepSeekV4CompressedLearnedBlock::Geometry>;
    Case kind;

    std::int64_t layer() const;
    bool usesTokenHashRouting() const;
    std::int64_t compressionRatio() const;

    friend bool operator==(const DeepSeekV4LayerPlan&, const DeepSeekV4LayerPlan&) = default;
};

struct DeepSeekV4ModelPlan {
    DeepSeekV4Config config;
    std::vector<DeepSeekV4LayerPlan> layers;

    // Element i is main layer i. Throws DeepSeekV4Error: unsupportedArchitecture for a routing and
    // compression pair no layer kind runs; the kinds' geometry errors pass through.
    static DeepSeekV4ModelPlan make(const DeepSeekV4Config& config);

    friend bool operator==(const DeepSeekV4ModelPlan&, const DeepSeekV4ModelPlan&) = default;
};

}  // namespace corvane
