// The tuning values of one DeepSeek V4 run: the request's optional knobs completed with the V4
// defaults and checked against each other (read-ahead, queue depth, and expert slots enough for
// every tile the reads may hold plus the one the consumer waits on), and their forms for the
// accepted event and the run payload. Also the runner's scale.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "runners/engine/DecodeKnobRules.hpp"
#include "runners/engine/DecodeRunnerScale.hpp"
#include "runs/contract/RunnerCapabilities.hpp"

namespace corvane {

// The limits a V4 runner is built for.
struct DeepSeekV4RunnerScale {
    using Stated = StatedRunnerScale;
    using Product = ProductRunnerScale;
    // One stated budget, which a request must declare exactly.
    struct Dial {
        std::uint64_t budgetBytes = 0;
        bool operator==(const Dial&) const = default;
    };
    std::variant<Stated, Dial, Product> value;

    static DeepSeekV4RunnerScale stated(std::uint64_t minimumBudgetBytes, std::int64_t maximumNewTokens) {
        return {Stated{minimumBudgetBytes, maximumNewTokens}};
    }
    static DeepSeekV4RunnerScale dial(std::uint64_t budgetBytes) { return {Dial{budgetBytes}}; }
    static DeepSeekV4RunnerScale product() { return {Product{}}; }
    // Above this budget a V4 run is planned by the memory dial (the dial scale carrying it).
    static constexpr std::uint64_t dialThresholdBytes = 2'000'000'000;
    // The scale a budget runs at: the dial above the threshold, so that every entry point given
    // the same budget plans the same pinned tier; `atOrBelowThreshold` otherwise (the product
    // scale in the application, a stated one in the terminal tools).
    static DeepSeekV4RunnerScale forBudget(std::uint64_t budgetBytes, DeepSeekV4RunnerScale atOrBelowThreshold) {
        return budgetBytes > dialThresholdBytes ? dial(budgetBytes) : atOrBelowThreshold;
    }
    bool operator==(const DeepSeekV4RunnerScale&) const = default;
};

namespace DeepSeekV4KnobDefaults {
inline constexpr std::int64_t expertReadAhead = 6;
inline constexpr std::int64_t queueDepth = 4;
inline constexpr std::int64_t expertPoolSlots = 20;
inline constexpr bool expertProjectionPrefetch = true;
inline constexpr bool expertRunScopedBackends = false;
inline constexpr std::int64_t expertCrossLayerPrefetch = 0;
inline constexpr bool expertTileAdoption = false;
inline constexpr std::int64_t logitChunkRows = 4096;
// The largest default cache allowance.
inline constexpr auto mlxCacheLimitBytes = static_cast<std::int64_t>(DecodeKnobRules::largestStatedCacheLimitBytes);
}  // namespace DeepSeekV4KnobDefaults

struct DeepSeekV4EffectiveKnobs {
    std::int64_t expertReadAhead = DeepSeekV4KnobDefaults::expertReadAhead;
    std::int64_t queueDepth = DeepSeekV4KnobDefaults::queueDepth;
    std::int64_t expertPoolSlots = DeepSeekV4KnobDefaults::expertPoolSlots;
    bool expertProjectionPrefetch = DeepSeekV4KnobDefaults::expertProjectionPrefetch;
    bool expertRunScopedBackends = DeepSeekV4KnobDefaults::expertRunScopedBackends;
    std::int64_t expertCrossLayerPrefetch = DeepSeekV4KnobDefaults::expertCrossLayerPrefetch;
    bool expertTileAdoption = DeepSeekV4KnobDefaults::expertTileAdoption;
    std::int64_t mlxCacheLimitBytes = 0;
    std::int64_t logitChunkRows = DeepSeekV4KnobDefaults::logitChunkRows;

    bool operator==(const DeepSeekV4EffectiveKnobs&) const = default;

    // The nine knob names a V4 runner accepts; every other knob is refused by the request check.
    static const std::set<std::string>& supportedKnobs();

    // Each set knob of the request, else its default (the cache allowance from the scale and the
    // declared budget), then the checks in order; throws RunError knobOutOfRange for the first
    // failing one. Every product and sum of the pool check is overflow-checked: an overflowing
    // need refuses "expertPoolSlots".
    static DeepSeekV4EffectiveKnobs resolve(const RunKnobs& knobs, const DeepSeekV4RunnerScale& scale,
                                            std::uint64_t declaredBudgetBytes);
    // The cache allowance of an unset mlxCacheLimitBytes.
    static std::int64_t defaultMLXCacheLimitBytes(const DeepSeekV4RunnerScale& scale,
                                                  std::uint64_t declaredBudgetBytes);
    // The cache term a working-set floor is priced with: the knob when the request sets it (at
    // least 0), else the largest the default takes at any scale and budget. One figure at every
    // budget, so the floor the dial shows is the floor each budget's run stands on.
    static std::uint64_t floorCacheLimitBytes(const RunKnobs& knobs);
    // The fewest expert pool slots `resolve` accepts with these knobs' read-ahead, prefetch and
    // cross-layer tiles; absent when that count leaves the signed 64-bit range.
    static std::optional<std::int64_t> fewestExpertPoolSlots(const DeepSeekV4EffectiveKnobs& knobs);

    // The knobs of a run-scoped expert residency that reads `crossLayerTiles` token-hash tiles ahead
    // over a model routing each token to `expertsPerToken` experts: `expertReadAhead` when given,
    // else the default, and pool slots for a layer's routed reads of a token (three projections of
    // each expert) beside the tiles read ahead, raised to the fewest the pool check accepts with
    // that read-ahead. A need that leaves the signed 64-bit range asks for the most slots, which
    // `resolve` refuses in its own words.
    static RunKnobs runScopedReadAhead(std::int64_t expertsPerToken, std::int64_t crossLayerTiles,
                                       std::optional<std::int64_t> expertReadAhead);

    // Knob name to text for the run payload: nine entries, "expertTransferMode" ("adopt" or "copy")
    // in place of the tile-adoption flag.
    std::map<std::string, std::string> reportEntries() const;
    // The nine values in an otherwise empty RunKnobs.
    RunKnobs runKnobs() const;
};

}  // namespace corvane
