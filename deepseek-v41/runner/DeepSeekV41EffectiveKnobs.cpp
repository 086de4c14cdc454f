/*
 * Completes a request's optional knobs into the full set of values for a run, then writes them out
 * in two forms. A knob that is set wins; an unset one falls back to a constant, the scale or the
 * policy. The checks run on the completed values, so a default has to pass them as well.
 */
#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"

#include <algorithm>

#include "runners/engine/DecodeKnobRules.hpp"

namespace corvane {

namespace {

// `std::to_string` would print a bool as 1 or 0.
std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::int64_t DeepSeekV41EffectiveKnobs::defaultMLXCacheLimitBytes(const DeepSeekV41RunnerScale& scale,
                                                                  std::uint64_t declaredBudgetBytes) {
    return scale.isStated() ? static_cast<std::int64_t>(DecodeKnobRules::statedCacheLimitBytes(declaredBudgetBytes))
                            : 0;
}

DeepSeekV41EffectiveKnobs DeepSeekV41EffectiveKnobs::resolve(const RunKnobs& knobs, const DeepSeekV41RunnerScale& scale,
                                                             std::uint64_t declaredBudgetBytes) {
    return resolve(knobs, scale, declaredBudgetBytes, DeepSeekV41ProductMemoryBudget::currentPolicy());
}

DeepSeekV41EffectiveKnobs DeepSeekV41EffectiveKnobs::resolve(const RunKnobs& knobs, const DeepSeekV41RunnerScale& scale,
                                                             std::uint64_t declaredBudgetBytes,
                                                             const DeepSeekV41ProductMemoryBudget::Policy& policy) {
    DeepSeekV41EffectiveKnobs effective;
    effective.queueDepth = knobs.queueDepth.value_or(defaultQueueDepth);
    effective.mlxCacheLimitBytes =
        knobs.mlxCacheLimitBytes.value_or(defaultMLXCacheLimitBytes(scale, declaredBudgetBytes));
    effective.logitChunkRows = knobs.logitChunkRows.value_or(policy.headWindowRows);
    // These two have no knob: the first follows the policy and the second is fixed.
    effective.boundsLiveOperands = policy.boundsLiveOperands;
    effective.expertSchedule = DeepSeekV41ExpertSchedule::expertMajor;

    DecodeKnobRules::checkQueueDepth(effective.queueDepth);
    // A value of 1 passes and 0 is refused, whether it came from the request or from the policy.
    if (effective.logitChunkRows < 1) DecodeKnobRules::refuse("logitChunkRows", effective.logitChunkRows, ">= 1");
    return effective;
}

// All three knobs are set, so resolving the result again under the same policy gives equal values.
RunKnobs DeepSeekV41EffectiveKnobs::runKnobs() const {
    RunKnobs knobs;
    knobs.queueDepth = queueDepth;
    knobs.mlxCacheLimitBytes = mlxCacheLimitBytes;
    knobs.logitChunkRows = logitChunkRows;
    return knobs;
}

// One depth is listed under two keys, because dense reads use the queue depth too.
std::map<std::string, std::string> DeepSeekV41EffectiveKnobs::reportEntries() const {
    return {
        {"queueDepth", std::to_string(queueDepth)},
        {"denseReadDepth", std::to_string(queueDepth)},
        {"mlxCacheLimitBytes", std::to_string(mlxCacheLimitBytes)},
        {"logitChunkRows", std::to_string(logitChunkRows)},
        {"boundsLiveOperands", flag(boundsLiveOperands)},
        {"expertSchedule", std::string(rawValue(expertSchedule))},
        {"expertReads", "readPipeline"},
    };
}

}  // namespace corvane
