// The pinned tier of a DeepSeek V4 run under its budget: the one plan every entry point makes (the
// run engine at each scale, the terminal chat's price from the documents, the decode bench), with
// the floor it stood on and, when nothing is pinned, the reason in words; and, once the run has
// read, what it held against that plan. Pure arithmetic over figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v4/runner/DeepSeekV4EffectiveKnobs.hpp"
#include "experts/pinned/DeepSeekV4PinnedTierMetrics.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/PinPlan.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane {

struct DeepSeekV4PinnedTierInputs {
    DeepSeekV4Config configuration;
    // The layers' and globals' bytes; without one nothing is pinned.
    std::optional<DeepSeekV4MemoryDial::Census> census;
    // The bytes the run's read pipeline holds (the floor's expert pool term) and the cache term of
    // its working reserve (DeepSeekV4EffectiveKnobs::floorCacheLimitBytes: one figure at every budget).
    std::uint64_t readArenaBytes = 0;
    std::uint64_t cacheBytes = DeepSeekV4EffectiveKnobs::floorCacheLimitBytes({});
    std::uint64_t budgetBytes = 0;
    std::int64_t promptTokens = 0;
    std::int64_t newTokens = 0;
};

struct DeepSeekV4PinnedTier {
    std::optional<PinPlan> plan;
    // The dial's working-set floor at this budget, when it could be formed.
    std::optional<WorkingSetFloor> floor;
    // Why nothing is pinned, when there is no plan.
    std::string unplannedReason;

    // The memory dial's plan over the turn's floor (DeepSeekV4MemoryDialInputs::turnFloor: transient
    // execution bytes, the read arena, and a working reserve of length transient, retained state,
    // one-layer replacement, cache and margin, for the turn raised to the floor shape), the floor
    // the dial's profile shows for every turn within that shape; none without a census or below
    // that floor, where the reason names the least budget that pins. The dial's and the pricing's
    // errors pass through.
    static DeepSeekV4PinnedTier make(const DeepSeekV4PinnedTierInputs& inputs);
    // A run that plans no pinned tier whatever its budget, for `reason`.
    static DeepSeekV4PinnedTier off(std::string reason);

    // "V4 memory dial: 4 of 4 layers + output head pinned, …" with the plan, else
    // "V4 memory dial: nothing pinned: <reason>".
    std::string line() const;
    // What a later pass reads of the dense weights by this plan: the plan's projection, or every
    // layer, the head and an embedding row without one.
    std::optional<std::uint64_t> projectedDenseBytesPerPass(const DeepSeekV4MemoryDial::Census* census) const;
};

// What a run held against its pinned tier, from its own counters: the read pipeline's dense and
// expert bytes over the later passes, the pinned tier's metrics, and the process's kernel read
// count over the same passes when known.
struct DeepSeekV4PinnedTierOutcome {
    std::int64_t laterPasses = 0;
    std::uint64_t denseBytesRead = 0;
    std::uint64_t expertBytesRead = 0;
    std::optional<std::uint64_t> kernelBytesRead;
    std::optional<DeepSeekV4PinnedTierMetrics> metrics;

    // Within this share of the projection, the dense read counts as planned.
    static constexpr double tolerance = 0.02;

    // The ways the run did not do what the tier planned (empty when it did): a pinned layer or the
    // head missing from what the tier held, a fill the tier refused, or a dense read per later
    // pass off the projection by more than the tolerance.
    std::vector<std::string> departures(const DeepSeekV4PinnedTier& tier,
                                        std::optional<std::uint64_t> projectedDenseBytesPerPass) const;
    // "V4 memory dial held: …" when the run did what the tier planned, else "V4 memory dial not
    // applied as planned: …"; each with the dense read per later pass beside its projection, the
    // routed experts' read (which the V4 dial does not plan) and the kernel's count.
    std::string line(const DeepSeekV4PinnedTier& tier, std::optional<std::uint64_t> projectedDenseBytesPerPass) const;
};

}  // namespace corvane
