#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"

#include <algorithm>

#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

[[noreturn, gnu::noinline]] void refuse(const std::string& name, const std::string& value, const std::string& allowed) {
    throw RunError(RunError::KnobOutOfRange{name, value, allowed});
}

[[noreturn]] void refuse(const std::string& name, std::int64_t value, const std::string& allowed) {
    refuse(name, std::to_string(value), allowed);
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::int64_t DeepSeekV41EffectiveKnobs::defaultMLXCacheLimitBytes(const DeepSeekV41RunnerScale& scale,
                                                                  std::uint64_t declaredBudgetBytes) {
    if (!scale.isStated()) return 0;
    return static_cast<std::int64_t>(std::min(declaredBudgetBytes / 10, largestStatedCacheLimitBytes));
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
    effective.boundsLiveOperands = policy.boundsLiveOperands;
    effective.expertSchedule = DeepSeekV41ExpertSchedule::expertMajor;

    if (effective.queueDepth < 1 || effective.queueDepth > 8) {
        refuse("queueDepth", effective.queueDepth, "1...8");
    }
    if (effective.logitChunkRows < 1) {
        refuse("logitChunkRows", effective.logitChunkRows, ">= 1");
    }
    return effective;
}

RunKnobs DeepSeekV41EffectiveKnobs::runKnobs() const {
    RunKnobs knobs;
    knobs.queueDepth = queueDepth;
    knobs.mlxCacheLimitBytes = mlxCacheLimitBytes;
    knobs.logitChunkRows = logitChunkRows;
    return knobs;
}

std::map<std::string, std::string> DeepSeekV41EffectiveKnobs::reportEntries() const {
    return {
        {"queueDepth", std::to_string(queueDepth)},
        {"denseReadDepth", std::to_string(queueDepth)},
        {"mlxCacheLimitBytes", std::to_string(mlxCacheLimitBytes)},
        {"logitChunkRows", std::to_string(logitChunkRows)},
        {"boundsLiveOperands", flag(boundsLiveOperands)},
        {"expertSchedule", expertSchedule == DeepSeekV41ExpertSchedule::tokenMajor ? "tokenMajor" : "expertMajor"},
        {"expertReads", "readPipeline"},
    };
}

}  // namespace corvane
