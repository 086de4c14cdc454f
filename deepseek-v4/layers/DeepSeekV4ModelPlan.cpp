/*
 * Turns the configured compression ratios and the number of leading hash layers into one geometry
 * per layer, held as a variant whose alternative is the layer's kind. The accessors answer from
 * that alternative, so the routing and ratio rules enforced by make are what keep their answers
 * true. Any unsupported pairing throws, so no partial plan is returned.
 */
#include "deepseek-v4/layers/DeepSeekV4ModelPlan.hpp"

#include <string>

#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane {

std::int64_t DeepSeekV4LayerPlan::layer() const {
    return std::visit([](const auto& geometry) { return geometry.layer; }, kind);
}

// Only the ratio-4 kind can route either way; make admits window layers with hash routing alone
// and ratio-128 layers with learned routing alone.
bool DeepSeekV4LayerPlan::usesTokenHashRouting() const {
    if (std::holds_alternative<DeepSeekV4HashWindowBlock::Geometry>(kind)) return true;
    if (const auto* indexed = std::get_if<DeepSeekV4CompressedIndexedBlock::Geometry>(&kind)) {
        return indexed->routingKind == DeepSeekV4CompressedIndexedBlock::RoutingKind::tokenHash;
    }
    return false;
}

std::int64_t DeepSeekV4LayerPlan::compressionRatio() const {
    if (std::holds_alternative<DeepSeekV4HashWindowBlock::Geometry>(kind)) return 0;
    if (std::holds_alternative<DeepSeekV4CompressedIndexedBlock::Geometry>(kind)) return 4;
    return std::get<DeepSeekV4CompressedLearnedBlock::Geometry>(kind).attention.compressionRatio;
}

DeepSeekV4ModelPlan DeepSeekV4ModelPlan::make(const DeepSeekV4Config& config) {
    DeepSeekV4ModelPlan plan{config, {}};
    for (std::int64_t i = 0; i < config.numberOfLayers; ++i) {
        // A ratio list shorter than the layer count throws std::out_of_range here.
        const std::int64_t ratio = config.compressionRatios.at(static_cast<std::size_t>(i));
        // Hash layers come first: with 3 of them and ratios 0, 0, 4, 128, layers 0 and 1 become
        // window layers, layer 2 an indexed layer with hash routing and layer 3 a learned one.
        const bool hash = i < config.numberOfHashLayers;
        const std::string layer = "layer " + std::to_string(i);
        if (ratio != 0 && ratio != 4 && ratio != 128) {
            throw DeepSeekV4Error::unsupportedArchitecture(layer + " uses unsupported compression ratio " +
                                                           std::to_string(ratio));
        }
        if (ratio == 0 && hash) {
            plan.layers.push_back({DeepSeekV4HashWindowBlock::Geometry::make(config, i)});
        } else if (ratio == 0) {
            throw DeepSeekV4Error::unsupportedArchitecture(
                layer + " combines learned routing with uncompressed window attention");
        } else if (ratio == 4) {
            const auto kind = hash ? DeepSeekV4CompressedIndexedBlock::RoutingKind::tokenHash
                                   : DeepSeekV4CompressedIndexedBlock::RoutingKind::learned;
            plan.layers.push_back({DeepSeekV4CompressedIndexedBlock::Geometry::make(config, i, kind)});
        } else if (hash) {
            throw DeepSeekV4Error::unsupportedArchitecture(layer +
                                                           " combines token-hash routing with ratio-128 compression");
        } else {
            plan.layers.push_back({DeepSeekV4CompressedLearnedBlock::Geometry::make(config, i)});
        }
    }
    // A negative layer count skips the loop and fails here, since the empty plan's size of 0
    // differs from it; a count of 0 passes with an empty plan.
    bool consecutive = static_cast<std::int64_t>(plan.layers.size()) == config.numberOfLayers;
    for (std::size_t j = 0; consecutive && j < plan.layers.size(); ++j) {
        consecutive = plan.layers[j].layer() == static_cast<std::int64_t>(j);
    }
    if (!consecutive) throw DeepSeekV4Error::configuration("main-layer plan is not a complete consecutive schedule");
    return plan;
}

}  // namespace corvane
