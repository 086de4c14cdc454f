// The priced memory of a DeepSeek V4.1 run: ten byte terms, the padding the policy minimum adds,
// the requirement and the headroom the declared budget leaves, plus the chosen prefill pass and the
// dense read-ahead granted beside the requirement. A plain record the engine, the dial inputs and
// the run payload share.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct DeepSeekV41ProductMemoryPlan {
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t transientExecutionBytes = 0;
    std::uint64_t retainedStateBytes = 0;
    std::uint64_t replacementBlockStateBytes = 0;
    std::uint64_t expertPoolBytes = 0;
    std::uint64_t mlxCacheBytes = 0;
    std::uint64_t pinnedDeterministicBytes = 0;
    std::uint64_t liveGatherOperandBytes = 0;
    std::uint64_t retainedHostBytes = 0;
    // What the process already holds when the run is priced (resident, with swap): the budget holds
    // the whole process. 0 in plans made without a process (the memory dial's).
    std::uint64_t residentAtEntryBytes = 0;
    std::uint64_t contextTransientBytes = 0;
    std::int64_t prefillPassTokens = 0;
    std::uint64_t prefillPassTransientBytes = 0;
    std::uint64_t productFloorPaddingBytes = 0;
    std::uint64_t requiredBudgetBytes = 0;
    std::uint64_t headroomBytes = 0;
    std::uint64_t denseReadAheadBytes = 0;
    // The read pipeline's arena: the reads the run holds, and its read-ahead term.
    std::uint64_t readArenaBytes = 0;
    std::uint64_t readAheadArenaBytes = 0;

    bool operator==(const DeepSeekV41ProductMemoryPlan&) const = default;

    bool fitsDeclaredBudget() const { return declaredBudgetBytes >= requiredBudgetBytes; }
    // The plan fits, and its thirteen terms, padding and headroom add up (in field order, without
    // overflow) to exactly the declared budget.
    bool accountsForDeclaredBudget() const;

    // "liveGatherOperandBytes", "retainedHostBytes", "residentAtEntryBytes", "contextTransientBytes",
    // "prefillPassTokens", "prefillPassTransientBytes", "denseReadAheadBytes", "readArenaBytes" and
    // "readAheadArenaBytes" may be missing (0); the others are required. Throws the reader's error
    // naming the key.
    static DeepSeekV41ProductMemoryPlan decode(const StrictReader& reader);
};

// All nineteen keys in field order, as numbers.
void to_json(nlohmann::ordered_json& json, const DeepSeekV41ProductMemoryPlan& plan);
void to_json(nlohmann::json& json, const DeepSeekV41ProductMemoryPlan& plan);
void from_json(const nlohmann::json& json, DeepSeekV41ProductMemoryPlan& plan);

}  // namespace corvane
