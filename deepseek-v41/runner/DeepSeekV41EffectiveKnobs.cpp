#include "deepseek-v41/runner/DeepSeekV41EffectiveKnobs.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

// Gate, down and up: the projections whose tiles the pool holds at once.
constexpr std::int64_t expertProjectionCount = 3;

[[noreturn, gnu::noinline]] void refuse(const std::string& name, const std::string& value, const std::string& allowed) {
    throw RunError(RunError::KnobOutOfRange{name, value, allowed});
}

[[noreturn]] void refuse(const std::string& name, std::int64_t value, const std::string& allowed) {
    refuse(name, std::to_string(value), allowed);
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view DeepSeekV41EffectiveKnobs::rawValue(ExpertSlabSlotsSource source) {
    return source == ExpertSlabSlotsSource::budget ? "budget" : "explicit";
}

std::optional<DeepSeekV41EffectiveKnobs::ExpertSlabSlotsSource> DeepSeekV41EffectiveKnobs::slabSlotsSourceFromRawValue(
    std::string_view raw) {
    if (raw == "budget") return ExpertSlabSlotsSource::budget;
    if (raw == "explicit") return ExpertSlabSlotsSource::explicitCount;
    return std::nullopt;
}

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
    effective.expertReadAhead = knobs.expertReadAhead.value_or(policy.expertReadAhead);
    effective.queueDepth = knobs.queueDepth.value_or(defaultQueueDepth);
    effective.expertPoolSlots = knobs.expertPoolSlots.value_or(policy.expertPoolSlots);
    effective.mlxCacheLimitBytes =
        knobs.mlxCacheLimitBytes.value_or(defaultMLXCacheLimitBytes(scale, declaredBudgetBytes));
    effective.logitChunkRows = knobs.logitChunkRows.value_or(policy.headWindowRows);
    effective.expertTileAdoption = knobs.expertTileAdoption.value_or(false);
    effective.boundsLiveOperands = policy.boundsLiveOperands;
    effective.expertSchedule = DeepSeekV41ExpertSchedule::expertMajor;
    effective.expertSlabPool = knobs.expertSlabPool.value_or(false);
    effective.expertSlabSlotsPerProjection = knobs.expertSlabSlots.value_or(policy.expertSlabSlotsPerProjection);
    effective.expertSlabSlotsSource =
        knobs.expertSlabSlots ? ExpertSlabSlotsSource::explicitCount : ExpertSlabSlotsSource::budget;

    if (effective.expertReadAhead < 1) {
        refuse("expertReadAhead", effective.expertReadAhead, ">= 1 for the V4.1 tile pool");
    }
    if (effective.queueDepth < 1 || effective.queueDepth > 8) {
        refuse("queueDepth", effective.queueDepth, "1...8");
    }
    const auto inFlight = checkedMultiply(expertProjectionCount, effective.expertReadAhead);
    const auto needed = inFlight ? checkedAdd(*inFlight, std::int64_t{1}) : std::nullopt;
    const std::string pieces = ", which is " + std::to_string(expertProjectionCount) + " projections x " +
                               "expertReadAhead " + std::to_string(effective.expertReadAhead) +
                               " + 1 for the tile the consumer is inside";
    if (!needed) {
        // A read-ahead this large needs more slots than a signed 64-bit count can name.
        refuse("expertPoolSlots", effective.expertPoolSlots, "a slot need within Int64" + pieces);
    }
    if (effective.expertPoolSlots < *needed) {
        refuse("expertPoolSlots", effective.expertPoolSlots, ">= " + std::to_string(*needed) + pieces);
    }
    if (effective.logitChunkRows < 1) {
        refuse("logitChunkRows", effective.logitChunkRows, ">= 1");
    }
    if (effective.expertSlabPool) {
        if (effective.expertTileAdoption) {
            refuse("expertTileAdoption", "true", "false with expertSlabPool on");
        }
        if (effective.expertSlabSlotsPerProjection < effective.expertReadAhead) {
            refuse("expertSlabSlots", effective.expertSlabSlotsPerProjection,
                   ">= expertReadAhead " + std::to_string(effective.expertReadAhead) +
                       ", one routed set of one projection");
        }
    } else if (knobs.expertSlabSlots) {
        refuse("expertSlabSlots", *knobs.expertSlabSlots, "only with expertSlabPool on");
    }
    return effective;
}

RunKnobs DeepSeekV41EffectiveKnobs::runKnobs() const {
    RunKnobs knobs;
    knobs.expertReadAhead = expertReadAhead;
    knobs.queueDepth = queueDepth;
    knobs.expertPoolSlots = expertPoolSlots;
    knobs.mlxCacheLimitBytes = mlxCacheLimitBytes;
    knobs.logitChunkRows = logitChunkRows;
    knobs.expertTileAdoption = expertTileAdoption;
    if (expertSlabPool) {
        knobs.expertSlabPool = true;
        knobs.expertSlabSlots = expertSlabSlotsPerProjection;
    }
    return knobs;
}

std::map<std::string, std::string> DeepSeekV41EffectiveKnobs::reportEntries() const {
    std::map<std::string, std::string> entries{
        {"expertReadAhead", std::to_string(expertReadAhead)},
        {"queueDepth", std::to_string(queueDepth)},
        {"denseReadDepth", std::to_string(queueDepth)},
        {"expertPoolSlots", std::to_string(expertPoolSlots)},
        {"mlxCacheLimitBytes", std::to_string(mlxCacheLimitBytes)},
        {"logitChunkRows", std::to_string(logitChunkRows)},
        {"expertTileAdoption", flag(expertTileAdoption)},
        {"boundsLiveOperands", flag(boundsLiveOperands)},
        {"expertSchedule", expertSchedule == DeepSeekV41ExpertSchedule::tokenMajor ? "tokenMajor" : "expertMajor"},
        {"expertPool", expertSlabPool ? "slab" : "copy"},
    };
    if (expertSlabPool) {
        entries["expertSlabSlotsPerProjection"] = std::to_string(expertSlabSlotsPerProjection);
        entries["expertSlabSlotsSource"] = std::string(rawValue(expertSlabSlotsSource));
    }
    return entries;
}

}  // namespace corvane
