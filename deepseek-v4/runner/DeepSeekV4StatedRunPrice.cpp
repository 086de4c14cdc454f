/*
 * Prices a run in two stages: first the reservation of cache, read arena and pinned tier, then the
 * full plan if the budget covers that reservation. `price` does not throw for a small budget; it
 * returns what it has worked out, and `refuseOver` turns the shortfall into the run's error.
 */
#include "deepseek-v4/runner/DeepSeekV4StatedRunPrice.hpp"

#include <algorithm>
#include <limits>

#include "platform/numbers/CheckedMath.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

DeepSeekV4PinnedTier DeepSeekV4StatedRunPrice::planPinnedTier(const DeepSeekV4StatedRunInputs& inputs) {
    DeepSeekV4PinnedTierInputs tier;
    tier.configuration = inputs.configuration;
    tier.census = inputs.census;
    tier.readArenaBytes = inputs.readArena.arenaBytes();
    // The tier is planned with the floor's cache term, whereas `price` reserves the limit from the
    // effective knobs, so the two may differ.
    tier.cacheBytes = inputs.floorCacheBytes;
    tier.budgetBytes = inputs.budgetBytes;
    tier.promptTokens = inputs.promptTokens;
    tier.newTokens = inputs.newTokens;
    return DeepSeekV4PinnedTier::make(tier);
}

DeepSeekV4StatedRunPrice DeepSeekV4StatedRunPrice::price(const DeepSeekV4StatedRunInputs& inputs) {
    // A negative limit counts as no cache; cast directly, it would wrap to a huge reservation.
    const auto cache = static_cast<std::uint64_t>(std::max<std::int64_t>(0, inputs.knobs.mlxCacheLimitBytes));
    const auto reservation = checkedAdd(cache, inputs.readArena.arenaBytes());
    if (!reservation) {
        throw RunError(RunError::ArtifactNotReady{"the V4 read arena and MLX cache reservation exceed UInt64.max"});
    }
    DeepSeekV4StatedRunPrice result;
    result.pinnedTier =
        inputs.plansPinnedTier ? planPinnedTier(inputs) : DeepSeekV4PinnedTier::off(inputs.unplannedReason);
    const std::uint64_t pinned = result.pinnedTier.plan ? result.pinnedTier.plan->pinnedBytes : 0;
    const auto reserved = checkedAdd(*reservation, pinned);
    if (!reserved) throw RunError(RunError::ArtifactNotReady{"the V4 reservation and pinned tier exceed UInt64.max"});
    result.reservedBytes = *reserved;
    // The plan stays absent here, but `reservedBytes` is already set for the refusal to quote.
    // With 64 MiB of cache, a 200 MiB arena and 100 MiB pinned, a budget of 363 MiB stops here and
    // 364 MiB goes on.
    if (inputs.budgetBytes < result.reservedBytes) return result;

    DeepSeekV4StatedMemoryPlan::Holdings holdings;
    holdings.residentBytes = inputs.residentBytes;
    holdings.readArenaBytes = inputs.readArena.heldBytes();
    holdings.readAheadBytes = inputs.readArena.readAheadBytes();
    holdings.cacheBytes = cache;
    holdings.pinnedBytes = pinned;
    holdings.outputHeadWindowBytes =
        DeepSeekV4StatedMemoryPlan::outputHeadWindow(inputs.configuration, inputs.knobs.logitChunkRows);
    holdings.workerThreads = inputs.workerThreads;
    result.plan =
        DeepSeekV4StatedMemoryPlan::price(inputs.configuration, inputs.promptTokens, inputs.newTokens, holdings);
    return result;
}

void DeepSeekV4StatedRunPrice::refuseOver(std::uint64_t budgetBytes, const ModelID& model) const {
    // Comes first because a budget below the reservation has no plan to compare with. Pass the
    // budget that was priced; one equal to either figure is accepted.
    if (budgetBytes < reservedBytes) throw RunError(RunError::BudgetBelowMinimum{budgetBytes, reservedBytes, model});
    if (plan && budgetBytes < plan->requiredBytes) {
        throw RunError(RunError::PromptNotSupported{plan->refusal(budgetBytes)});
    }
}

}  // namespace corvane
