// Prices a DeepSeek V4.1 run before it reads a weight: the generation state it keeps and the state
// of one block being replaced, the context transient, the live routed-gather operands, the excess
// of the chosen prefill pass over the policy's envelope, the pools and caches the caller reserves,
// raised to the policy's minimum. Also the largest reply a budget allows, the expert slab's slot
// count and the per-position growth of a long context. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "deepseek-v41/runner/DeepSeekV41ProductMemoryPlan.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"

namespace corvane::DeepSeekV41ProductMemoryBudget {

// The transient bytes of one forward pass (its peak array bytes plus its host share) of `tokens`
// ids over a context of `context` positions, continuing after earlier positions or not. The
// model's pass estimate supplies it; its errors pass through the plan.
using PassTransientTotal = std::function<std::uint64_t(const DeepSeekV41Config& configuration, std::int64_t tokens,
                                                       std::int64_t context, bool continues)>;

struct GenerationStateBytes {
    std::uint64_t retainedStateBytes = 0;
    std::uint64_t replacementBlockStateBytes = 0;
    bool operator==(const GenerationStateBytes&) const = default;
};

// Every refusal below is DeepSeekV41Error configuration; the configuration's block queries and the
// pass estimate throw their own errors.

// The state a run of `promptTokens` and `newTokens` keeps over all blocks, and the largest state
// one block's replacement holds (its compressed rows capped at 256).
GenerationStateBytes generationState(const DeepSeekV41Config& configuration, std::int64_t promptTokens,
                                     std::int64_t newTokens);
// The indexer rows of the longest compressed context of `positions`, plus what the generation
// state of that many positions holds beyond `allowanceBytes`.
std::uint64_t contextTransientBytes(const DeepSeekV41Config& configuration, std::int64_t positions,
                                    std::uint64_t allowanceBytes);
// The routed-gather operands of the policy's live tokens: tokens x 3 projections x experts per
// token x tile stride; 0 when not priced or when the policy prices none.
std::uint64_t liveGatherOperandBytes(const DeepSeekV41Config& configuration, std::int64_t promptTokens,
                                     std::uint64_t expertTileStrideBytes, const Policy& policy, bool priced);

struct PlanArguments {
    std::uint64_t declaredBudgetBytes = 0;
    std::int64_t promptTokens = 0;
    std::int64_t newTokens = 0;
    std::uint64_t expertPoolBytes = 0;
    std::uint64_t mlxCacheBytes = 0;
    std::uint64_t pinnedDeterministicBytes = 0;
    std::uint64_t expertTileStrideBytes = 0;
    std::uint64_t retainedHostBytes = 0;
    // What the process holds when the run is priced; 0 for the memory dial's plans.
    std::uint64_t residentAtEntryBytes = 0;
    bool pricesLiveOperands = false;
    // The read pipeline's arena: the reads the run holds, and its read-ahead term.
    std::uint64_t readArenaBytes = 0;
    std::uint64_t readAheadArenaBytes = 0;
    // Only the run engine sets the rest.
    std::int64_t firstBlockTokenCount = 0;
    bool firstBlockIsWholePrompt = true;
    std::int64_t fixedPrefillPassTokens = 0;
    bool searchesPrefillPass = true;
    std::int64_t laterBlockTokenCount = 0;
    std::uint64_t requestedDenseReadAheadBytes = 0;
};

// The plan of a run. A budget below the requirement is not refused: the plan comes back with
// headroom 0 and the caller decides.
DeepSeekV41ProductMemoryPlan plan(const PlanArguments& arguments, const DeepSeekV41Config& configuration,
                                  const Policy& policy, const PassTransientTotal& passTransient);

// The longest reply after a one-token prompt that fits the budget (0 when none does), within the
// configuration's position limit.
std::int64_t largestFittingNewTokenCount(std::uint64_t declaredBudgetBytes, const DeepSeekV41Config& configuration,
                                         std::uint64_t expertPoolBytes, std::uint64_t mlxCacheBytes,
                                         std::uint64_t pinnedDeterministicBytes, std::uint64_t expertTileStrideBytes,
                                         std::uint64_t retainedHostBytes, const Policy& policy, bool pricesLiveOperands,
                                         const PassTransientTotal& passTransient);

// The page-rounded reservation of a slab with one expert per slot, over all three projections;
// `overflowed` set (and bytes 0) when it does not fit 64 bits or an input is negative.
struct SlabBytes {
    std::uint64_t bytes = 0;
    bool overflowed = false;
    bool operator==(const SlabBytes&) const = default;
};
SlabBytes expertSlabBytes(std::int64_t slotsPerProjection, std::int64_t packedBytes, std::int64_t scaleBytes,
                          std::int64_t pageSize);
SlabBytes expertSlabBytes(std::int64_t slotsPerProjection, std::int64_t packedBytes, std::int64_t scaleBytes);

// The slab's reserved bytes for a slot count; absent when they do not fit 64 bits.
using SlabPrice = std::function<std::optional<std::uint64_t>(std::int64_t slots)>;
// The policy's base slot count, raised along its ladder while the growth fits the floor plan's
// headroom.
std::int64_t expertSlabSlots(std::uint64_t declaredBudgetBytes, const DeepSeekV41Config& configuration,
                             std::uint64_t mlxCacheBytes, const SlabPrice& price, std::uint64_t retainedHostBytes,
                             const Policy& policy, const PassTransientTotal& passTransient);

// The per-position growth of a long context: the state and context transient of 8,192 positions
// less those of 4,096, over 4,096.
std::uint64_t measuredContextBytesPerToken(const DeepSeekV41Config& configuration);

}  // namespace corvane::DeepSeekV41ProductMemoryBudget
