// The price of a DeepSeek V4 run at a stated scale from what it is made of: the memory dial's
// pinned tier under the budget, the run's reservation (the array library's cache, the read arena
// and the pinned tier), and, once the budget holds that reservation, the stated memory plan at the
// run's length. The run engine prices an admitted workload with it; the terminal chat prices a
// turn with it from the artifact's documents before the artifact is verified. Pure arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/identity/ModelIdentity.hpp"
#include "deepseek-v4/admission/DeepSeekV4ReadArenaPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"
#include "deepseek-v4/runner/DeepSeekV4PinnedTier.hpp"
#include "deepseek-v4/runner/DeepSeekV4StatedMemoryPlan.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/PinPlan.hpp"

namespace corvane {

struct DeepSeekV4StatedRunInputs {
    DeepSeekV4Config configuration;
    // The layers' and globals' bytes; without one there is no pinned tier.
    std::optional<DeepSeekV4MemoryDial::Census> census;
    // What the run's read pipeline holds.
    DeepSeekV4ReadArenaPlan readArena;
    DeepSeekV4EffectiveKnobs knobs;
    // What the process holds (resident, with swap) when the run is priced.
    std::uint64_t residentBytes = 0;
    std::int64_t workerThreads = 1;
    std::uint64_t budgetBytes = 0;
    std::int64_t promptTokens = 0;
    std::int64_t newTokens = 0;
    // The cache term of the pinned tier's floor: DeepSeekV4EffectiveKnobs::floorCacheLimitBytes of
    // the request's knobs.
    std::uint64_t floorCacheBytes = DeepSeekV4EffectiveKnobs::floorCacheLimitBytes({});
    // False: nothing is pinned whatever the budget, for `unplannedReason`.
    bool plansPinnedTier = true;
    std::string unplannedReason;
};

struct DeepSeekV4StatedRunPrice {
    DeepSeekV4PinnedTier pinnedTier;
    // The cache limit, the read arena and the pinned tier: below it nothing runs.
    std::uint64_t reservedBytes = 0;
    // Priced when the budget holds the reservation.
    std::optional<DeepSeekV4StatedMemoryPlan> plan;

    // The pinned tier the inputs' budget buys (DeepSeekV4PinnedTier::make over the run's census,
    // read arena, floor cache term and length); the dial's and the pricing's errors pass through.
    static DeepSeekV4PinnedTier planPinnedTier(const DeepSeekV4StatedRunInputs& inputs);
    // Throws RunError artifactNotReady when the reservation leaves 64 bits; the plans' errors pass.
    static DeepSeekV4StatedRunPrice price(const DeepSeekV4StatedRunInputs& inputs);

    // Throws the run's refusal of a budget that does not hold the price: budgetBelowMinimum below
    // the reservation, promptNotSupported with the plan's refusal below the plan's need.
    void refuseOver(std::uint64_t budgetBytes, const ModelID& model) const;
};

}  // namespace corvane
