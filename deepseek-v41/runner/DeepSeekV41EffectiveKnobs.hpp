// The tuning values of one DeepSeek V4.1 run: the request's optional knobs (the read pipeline's
// queue depth, the cache allowance, the head's window rows) completed from the device's product
// policy and checked, and their forms for the run payload and the run contract. Also the scale a
// V4.1 runner is built for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "deepseek-v41/operators/DeepSeekV41ExpertSwitches.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "runners/engine/DecodeRunnerScale.hpp"
#include "runs/contract/RunnerCapabilities.hpp"

namespace corvane {

// The limits a V4.1 runner is built for.
struct DeepSeekV41RunnerScale {
    using Stated = StatedRunnerScale;
    // The product regime of the device's policy.
    using Product = ProductRunnerScale;
    std::variant<Stated, Product> value;

    static DeepSeekV41RunnerScale stated(std::uint64_t minimumBudgetBytes, std::int64_t maximumNewTokens) {
        return {Stated{minimumBudgetBytes, maximumNewTokens}};
    }
    static DeepSeekV41RunnerScale product() { return {Product{}}; }
    bool isStated() const noexcept { return std::holds_alternative<Stated>(value); }
    bool operator==(const DeepSeekV41RunnerScale&) const = default;
};

struct DeepSeekV41EffectiveKnobs {
    // The request's queue depth, else the default; the engine may measure the depth instead when
    // the request sets none.
    std::int64_t queueDepth = 0;
    std::int64_t mlxCacheLimitBytes = 0;
    std::int64_t logitChunkRows = 0;
    bool boundsLiveOperands = false;
    DeepSeekV41ExpertSchedule expertSchedule = DeepSeekV41ExpertSchedule::expertMajor;

    bool operator==(const DeepSeekV41EffectiveKnobs&) const = default;

    // The default queue depth (also every unit's dense read depth).
    static constexpr std::int64_t defaultQueueDepth = 4;

    // Each set knob of the request, else its value from `policy` and the scale, then the checks in
    // order; throws RunError knobOutOfRange for the first failing one.
    static DeepSeekV41EffectiveKnobs resolve(const RunKnobs& knobs, const DeepSeekV41RunnerScale& scale,
                                             std::uint64_t declaredBudgetBytes,
                                             const DeepSeekV41ProductMemoryBudget::Policy& policy);
    // The same under the device's current policy.
    static DeepSeekV41EffectiveKnobs resolve(const RunKnobs& knobs, const DeepSeekV41RunnerScale& scale,
                                             std::uint64_t declaredBudgetBytes);
    // The cache allowance of an unset mlxCacheLimitBytes: 0 for the product, else
    // DecodeKnobRules::statedCacheLimitBytes.
    static std::int64_t defaultMLXCacheLimitBytes(const DeepSeekV41RunnerScale& scale,
                                                  std::uint64_t declaredBudgetBytes);

    // The run contract's knobs of these values.
    RunKnobs runKnobs() const;
    // Key to text for the run payload's configuration: seven entries.
    std::map<std::string, std::string> reportEntries() const;
};

}  // namespace corvane
