#include "deepseek-v41/runner/DeepSeekV41ProductMemoryPlan.hpp"

#include <initializer_list>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

bool DeepSeekV41ProductMemoryPlan::accountsForDeclaredBudget() const {
    if (!fitsDeclaredBudget()) return false;
    const auto total = checkedSum(std::initializer_list<std::uint64_t>{
        transientExecutionBytes, retainedStateBytes, replacementBlockStateBytes, expertPoolBytes, mlxCacheBytes,
        pinnedDeterministicBytes, liveGatherOperandBytes, retainedHostBytes, residentAtEntryBytes,
        contextTransientBytes, prefillPassTransientBytes, readArenaBytes, readAheadArenaBytes, productFloorPaddingBytes,
        headroomBytes});
    return total && *total == declaredBudgetBytes;
}

DeepSeekV41ProductMemoryPlan DeepSeekV41ProductMemoryPlan::decode(const StrictReader& reader) {
    DeepSeekV41ProductMemoryPlan plan;
    plan.declaredBudgetBytes = reader.uint64("declaredBudgetBytes");
    plan.transientExecutionBytes = reader.uint64("transientExecutionBytes");
    plan.retainedStateBytes = reader.uint64("retainedStateBytes");
    plan.replacementBlockStateBytes = reader.uint64("replacementBlockStateBytes");
    plan.expertPoolBytes = reader.uint64("expertPoolBytes");
    plan.mlxCacheBytes = reader.uint64("mlxCacheBytes");
    plan.pinnedDeterministicBytes = reader.uint64("pinnedDeterministicBytes");
    plan.liveGatherOperandBytes = reader.optionalUInt64("liveGatherOperandBytes").value_or(0);
    plan.retainedHostBytes = reader.optionalUInt64("retainedHostBytes").value_or(0);
    plan.residentAtEntryBytes = reader.optionalUInt64("residentAtEntryBytes").value_or(0);
    plan.contextTransientBytes = reader.optionalUInt64("contextTransientBytes").value_or(0);
    plan.prefillPassTokens = reader.optionalInt64("prefillPassTokens").value_or(0);
    plan.prefillPassTransientBytes = reader.optionalUInt64("prefillPassTransientBytes").value_or(0);
    plan.productFloorPaddingBytes = reader.uint64("productFloorPaddingBytes");
    plan.requiredBudgetBytes = reader.uint64("requiredBudgetBytes");
    plan.headroomBytes = reader.uint64("headroomBytes");
    plan.denseReadAheadBytes = reader.optionalUInt64("denseReadAheadBytes").value_or(0);
    plan.readArenaBytes = reader.optionalUInt64("readArenaBytes").value_or(0);
    plan.readAheadArenaBytes = reader.optionalUInt64("readAheadArenaBytes").value_or(0);
    return plan;
}

namespace {

template <typename Json>
void encodePlan(Json& json, const DeepSeekV41ProductMemoryPlan& plan) {
    json = Json::object();
    json["declaredBudgetBytes"] = plan.declaredBudgetBytes;
    json["transientExecutionBytes"] = plan.transientExecutionBytes;
    json["retainedStateBytes"] = plan.retainedStateBytes;
    json["replacementBlockStateBytes"] = plan.replacementBlockStateBytes;
    json["expertPoolBytes"] = plan.expertPoolBytes;
    json["mlxCacheBytes"] = plan.mlxCacheBytes;
    json["pinnedDeterministicBytes"] = plan.pinnedDeterministicBytes;
    json["liveGatherOperandBytes"] = plan.liveGatherOperandBytes;
    json["retainedHostBytes"] = plan.retainedHostBytes;
    json["residentAtEntryBytes"] = plan.residentAtEntryBytes;
    json["contextTransientBytes"] = plan.contextTransientBytes;
    json["prefillPassTokens"] = plan.prefillPassTokens;
    json["prefillPassTransientBytes"] = plan.prefillPassTransientBytes;
    json["productFloorPaddingBytes"] = plan.productFloorPaddingBytes;
    json["requiredBudgetBytes"] = plan.requiredBudgetBytes;
    json["headroomBytes"] = plan.headroomBytes;
    json["denseReadAheadBytes"] = plan.denseReadAheadBytes;
    json["readArenaBytes"] = plan.readArenaBytes;
    json["readAheadArenaBytes"] = plan.readAheadArenaBytes;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const DeepSeekV41ProductMemoryPlan& plan) { encodePlan(json, plan); }
void to_json(nlohmann::json& json, const DeepSeekV41ProductMemoryPlan& plan) { encodePlan(json, plan); }

void from_json(const nlohmann::json& json, DeepSeekV41ProductMemoryPlan& plan) {
    plan = DeepSeekV41ProductMemoryPlan::decode(StrictReader(json));
}

}  // namespace corvane
