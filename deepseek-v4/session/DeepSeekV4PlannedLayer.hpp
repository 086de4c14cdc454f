// The layer kinds' plan of a model serving admission's schedule: each main layer is its kind with
// its checked geometry, and its contract is the kind's own (the same key the layer steps admit, so
// a layer admitted with the model is not checked again by its first step). The session reads the
// geometry back from the admitted model's layers.
#pragma once

#include <cstdint>
#include <memory>

#include "deepseek-v4/admission/DeepSeekV4LayerSchedule.hpp"
#include "deepseek-v4/layers/DeepSeekV4ModelPlan.hpp"

namespace corvane {

class DeepSeekV4PlannedLayer final : public DeepSeekV4LayerSchedule {
public:
    explicit DeepSeekV4PlannedLayer(DeepSeekV4LayerPlan plan) : plan_(std::move(plan)) {}

    const DeepSeekV4LayerPlan& plan() const { return plan_; }

    std::int64_t layer() const override { return plan_.layer(); }
    bool usesTokenHashRouting() const override { return plan_.usesTokenHashRouting(); }
    std::int64_t compressionRatio() const override { return plan_.compressionRatio(); }
    std::int64_t expertsPerToken() const override;
    std::int64_t routedExpertCount() const override;
    // The vocabulary size enters the key of token-hash layers only.
    DeepSeekV4LayerContract contract(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                     const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                     std::int64_t vocabularySize) const override;
    const DeepSeekV4LayerPlan* layerPlan() const noexcept override { return &plan_; }

    // The plan of an admitted layer; DeepSeekV4Error (configuration) when the model was admitted
    // with another schedule.
    static const DeepSeekV4LayerPlan& of(const DeepSeekV4LayerSchedule& schedule);

private:
    DeepSeekV4LayerPlan plan_;
};

// The planner admission takes: DeepSeekV4ModelPlan::make of the configuration, layer by layer.
DeepSeekV4SchedulePlanner deepSeekV4LayerPlanner();

}  // namespace corvane
