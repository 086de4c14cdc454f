// Turns a stated memory budget into the richest Qwen4 memory plan that fits, or nothing, and
// answers the memory dial's questions: which rungs exist, what each needs at least, how far the
// floor reaches under a budget. A run's ladder starts from what the process already holds when
// the turn is priced (every plan it makes carries that term; the dial's ladders hold 0). Computed
// on demand from its fields; keeps no cache.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"

namespace corvane {

struct Qwen4DialLadder {
    Qwen4ByteCensus census;
    Qwen4Config config;
    Qwen4MemoryPolicy policy;
    std::optional<std::uint64_t> residencyCeilingBytes;
    // What the process holds when the turn is priced (resident, with swap), and what it comes to
    // hold beside the plan's arrays once the model runs; both part of every plan's price.
    std::uint64_t residentAtEntryBytes = 0;
    std::uint64_t processAllowanceBytes = 0;
    // Where set, a plan's buffer cache is at most what the arrays of the largest pass the turn can
    // make come to (the pass transient's peak over the whole block): the limit the run sets and
    // the term its price carries. A cache above that would keep buffers of more than one such pass.
    bool cacheBoundedByPass = false;

    // mtpDense is never on the ladder.
    static constexpr Qwen4MemoryRung candidateRungs[] = {Qwen4MemoryRung::floor, Qwen4MemoryRung::layerDense,
                                                         Qwen4MemoryRung::layerDenseAndHead,
                                                         Qwen4MemoryRung::everything};
    // The conversation tokens floorBudgetBytes accepts: below INT64_MAX - 2047.
    static constexpr std::int64_t conversationTokenLimit = 9'223'372'036'854'773'760;

    // The census of the container's manifest and configuration; its error passes through.
    static Qwen4DialLadder of(const Qwen4Container& container, Qwen4MemoryPolicy policy,
                              std::optional<std::uint64_t> residencyCeilingBytes);

    bool admits(Qwen4MemoryRung rung) const;
    std::vector<Qwen4MemoryRung> rungs() const;
    // The richest admitted rung whose plan fits the budget at max(1, positions); absent when none
    // fits or positions exceed the configuration's maximum.
    std::optional<Qwen4MemoryPlan> plan(std::uint64_t budget, std::int64_t positions,
                                        std::optional<std::int64_t> prefillTokens = {}) const;
    // One rung's plan at max(1, positions) (at most the maximum) against the budget (absent: 0).
    Qwen4MemoryPlan plan(Qwen4MemoryRung rung, std::int64_t positions, std::optional<std::uint64_t> budgetBytes,
                         std::optional<std::int64_t> prefillTokens = {}) const;
    std::vector<std::pair<Qwen4MemoryRung, std::uint64_t>> rungBudgets(std::int64_t positions) const;
    // The floor's minimum budget at the conversation's tokens + 2048 positions (at most the maximum).
    // Throws std::invalid_argument for a token count outside [0, conversationTokenLimit).
    std::uint64_t floorBudgetBytes(std::int64_t conversationTokens) const;
    std::uint64_t floorStreamingAllowanceBytes() const;
    std::optional<std::int64_t> largestFittingPositions(std::uint64_t budget) const;
    std::optional<std::int64_t> largestFittingPositions(Qwen4MemoryRung rung, std::uint64_t budget) const;
    // The budget left for the run's own terms once the process's holdings are taken (0 when they
    // already pass it).
    std::uint64_t roomFor(std::uint64_t budget) const;
    // residentAtEntryBytes + processAllowanceBytes, saturating.
    std::uint64_t processHoldings() const;
    // The policy a rung's plan at `positions` is made with: the ladder's, with its cache bounded by
    // the pass where cacheBoundedByPass is set.
    Qwen4MemoryPolicy planningPolicy(Qwen4MemoryRung rung, std::int64_t positions,
                                     std::optional<std::int64_t> prefillTokens) const;
    std::uint64_t floorReadBytesPerToken() const { return census.floorReadBytesPerToken(); }

    friend bool operator==(const Qwen4DialLadder&, const Qwen4DialLadder&) = default;
};

}  // namespace corvane
