// What admission, the expert residency and the session need of one main layer of the model's
// schedule: its index, how its experts are routed and what its executable contract is. The layer
// kinds implement it (one entry per kind, carrying that kind's geometry); admission only walks the
// schedule, so it does not depend on the kinds themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model-config/deepseek/DeepSeekV4Config.hpp"

namespace corvane {

class DeepSeekV4LayerArtifact;
class DeepSeekV4ExpertUnit;
struct DeepSeekV4LayerPlan;

// A layer kind's contract key and the test of a layer unit's weights against it. The key names the
// kind, its geometry and optional vocabulary size and the expert unit; `keepAlive` holds the
// objects the key names (the expert unit), so a key can never match another object at a reused
// address.
struct DeepSeekV4LayerContract {
    std::string key;
    std::vector<std::shared_ptr<const void>> keepAlive;
    std::function<void()> weightTest;
};

class DeepSeekV4LayerSchedule {
public:
    virtual ~DeepSeekV4LayerSchedule() = default;

    virtual std::int64_t layer() const = 0;
    // True when the layer's experts follow from the token id alone.
    virtual bool usesTokenHashRouting() const = 0;
    // 0 (sliding window), 4 or 128.
    virtual std::int64_t compressionRatio() const = 0;
    virtual std::int64_t expertsPerToken() const = 0;
    virtual std::int64_t routedExpertCount() const = 0;
    // The contract of this layer over these units; the weight test throws the kind's error.
    virtual DeepSeekV4LayerContract contract(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                             const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                             std::int64_t vocabularySize) const = 0;
    // The layer kind's plan the schedule entry carries; none for a schedule made without the kinds.
    virtual const DeepSeekV4LayerPlan* layerPlan() const noexcept { return nullptr; }
};

// Derives the main-layer schedule of a configuration (element i is layer i) or throws the layer
// kinds' DeepSeekV4Error.
using DeepSeekV4SchedulePlanner =
    std::function<std::vector<std::shared_ptr<const DeepSeekV4LayerSchedule>>(const DeepSeekV4Config&)>;

}  // namespace corvane
