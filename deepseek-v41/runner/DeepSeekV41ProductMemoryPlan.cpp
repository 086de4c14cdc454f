/*
 * Checks that a plan's terms add up to its budget and carries plans to and from JSON. One key
 * table drives both directions, so a field's name, position and whether it may be missing are
 * stated in a single place. Reading from JSON goes through the strict reader and `decode`, and
 * both writers share the table's encoder.
 */
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryPlan.hpp"

#include <initializer_list>

#include "platform/numbers/CheckedMath.hpp"
#include "runners/documents/NumberRecordKeys.hpp"

namespace corvane {

bool DeepSeekV41ProductMemoryPlan::accountsForDeclaredBudget() const {
    // Tested first because a plan that falls short has its headroom held at 0, so its terms could
    // not match the budget.
    if (!fitsDeclaredBudget()) return false;
    // The requirement is left out because the terms and the padding already make it up. The pass
    // width is a token count and the dense read-ahead lies outside the requirement, so neither
    // belongs here. A sum past 64 bits counts as a mismatch.
    const auto total = checkedSum(std::initializer_list<std::uint64_t>{
        transientExecutionBytes, retainedStateBytes, replacementBlockStateBytes, expertPoolBytes, mlxCacheBytes,
        pinnedDeterministicBytes, liveGatherOperandBytes, retainedHostBytes, residentAtEntryBytes,
        contextTransientBytes, prefillPassTransientBytes, readArenaBytes, readAheadArenaBytes, productFloorPaddingBytes,
        headroomBytes});
    return total && *total == declaredBudgetBytes;
}

namespace {

using V41ProductPlan = DeepSeekV41ProductMemoryPlan;

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The third value `true` marks a key that may be missing. A field added to the struct but
// not listed here would be lost in a round trip through JSON.
const NumberRecordKeys<V41ProductPlan>& v41ProductPlanKeys() {
    static const NumberRecordKeys<V41ProductPlan> keys({
        {"declaredBudgetBytes", &V41ProductPlan::declaredBudgetBytes},
        {"transientExecutionBytes", &V41ProductPlan::transientExecutionBytes},
        {"retainedStateBytes", &V41ProductPlan::retainedStateBytes},
        {"replacementBlockStateBytes", &V41ProductPlan::replacementBlockStateBytes},
        {"expertPoolBytes", &V41ProductPlan::expertPoolBytes},
        {"mlxCacheBytes", &V41ProductPlan::mlxCacheBytes},
        {"pinnedDeterministicBytes", &V41ProductPlan::pinnedDeterministicBytes},
        {"liveGatherOperandBytes", &V41ProductPlan::liveGatherOperandBytes, true},
        {"retainedHostBytes", &V41ProductPlan::retainedHostBytes, true},
        {"residentAtEntryBytes", &V41ProductPlan::residentAtEntryBytes, true},
        {"contextTransientBytes", &V41ProductPlan::contextTransientBytes, true},
        {"prefillPassTokens", &V41ProductPlan::prefillPassTokens, true},
        {"prefillPassTransientBytes", &V41ProductPlan::prefillPassTransientBytes, true},
        {"productFloorPaddingBytes", &V41ProductPlan::productFloorPaddingBytes},
        {"requiredBudgetBytes", &V41ProductPlan::requiredBudgetBytes},
        {"headroomBytes", &V41ProductPlan::headroomBytes},
        {"denseReadAheadBytes", &V41ProductPlan::denseReadAheadBytes, true},
        {"readArenaBytes", &V41ProductPlan::readArenaBytes, true},
        {"readAheadArenaBytes", &V41ProductPlan::readAheadArenaBytes, true},
    });
    return keys;
}

}  // namespace

DeepSeekV41ProductMemoryPlan DeepSeekV41ProductMemoryPlan::decode(const StrictReader& reader) {
    return v41ProductPlanKeys().decode(reader);
}

void to_json(nlohmann::ordered_json& json, const DeepSeekV41ProductMemoryPlan& plan) {
    v41ProductPlanKeys().encode(json, plan);
}
// The plain JSON object sorts its keys by name, so field order shows only in the ordered overload.
void to_json(nlohmann::json& json, const DeepSeekV41ProductMemoryPlan& plan) {
    v41ProductPlanKeys().encode(json, plan);
}

// Decoding finishes before the assignment, so a refused document leaves the target plan as it was.
void from_json(const nlohmann::json& json, DeepSeekV41ProductMemoryPlan& plan) {
    plan = DeepSeekV41ProductMemoryPlan::decode(StrictReader(json));
}

}  // namespace corvane
