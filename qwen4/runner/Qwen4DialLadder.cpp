/*
 * Prices memory rungs from a container's byte census and picks the richest one that fits a budget.
 * The budget query walks the admitted rungs from the top and asks the per-rung plan for each,
 * which clamps the positions, bounds the cache through planningPolicy and prices what is left
 * after the process's own holdings. The dial's other answers reuse that same per-rung plan or the
 * census. Sums and products of byte counts saturate, so an overflow looks like a huge need, not a
 * small one.
 */
#include "qwen4/runner/Qwen4DialLadder.hpp"

#include <algorithm>
#include <stdexcept>

#include "qwen4/state/Qwen4PassTransient.hpp"
#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {
namespace {

// The pass size assumed when searching for the largest number of positions that fits.
constexpr std::int64_t dialPassTokens = 16;

}  // namespace

Qwen4DialLadder Qwen4DialLadder::of(const Qwen4Container& container, Qwen4MemoryPolicy policy,
                                    std::optional<std::uint64_t> residencyCeilingBytes) {
    // The process holdings stay 0 and cacheBoundedByPass stays false here; a caller that prices a
    // run sets them on the returned ladder before asking for plans.
    return Qwen4DialLadder{Qwen4ByteCensus::make(container.manifest(), container.config()), container.config(),
                           std::move(policy), residencyCeilingBytes};
}

bool Qwen4DialLadder::admits(Qwen4MemoryRung rung) const {
    if (rung != Qwen4MemoryRung::everything || !residencyCeilingBytes) return true;
    // The ceiling concerns just the rung that pins everything. With parts of 100, 20, 30 and 850
    // the sum is 1000: a ceiling of 1000 admits the rung, 999 does not.
    std::uint64_t pinned = bytes::saturatingAdd(census.layerDenseBytes, census.finalMixerBytes);
    pinned = bytes::saturatingAdd(pinned, census.headBytes);
    pinned = bytes::saturatingAdd(pinned, census.routedExpertBytes);
    return *residencyCeilingBytes >= pinned;
}

std::vector<Qwen4MemoryRung> Qwen4DialLadder::rungs() const {
    std::vector<Qwen4MemoryRung> result;
    // Keeps the order of candidateRungs, floor first. The budget query depends on it, since it
    // walks the result backwards to meet the richest rung first.
    for (const Qwen4MemoryRung rung : candidateRungs)
        if (admits(rung)) result.push_back(rung);
    return result;
}

std::optional<Qwen4MemoryPlan> Qwen4DialLadder::plan(std::uint64_t budget, std::int64_t positions,
                                                     std::optional<std::int64_t> prefillTokens) const {
    // Refused here because the per-rung plan would clamp the positions, and the caller would get a
    // plan for fewer than it asked for.
    if (positions > config.maximumPositionCount) return std::nullopt;
    const std::vector<Qwen4MemoryRung> admitted = rungs();
    for (auto rung = admitted.rbegin(); rung != admitted.rend(); ++rung) {
        Qwen4MemoryPlan candidate = plan(*rung, positions, budget, prefillTokens);
        if (candidate.fits(budget)) return candidate;
    }
    return std::nullopt;
}

Qwen4MemoryPlan Qwen4DialLadder::plan(Qwen4MemoryRung rung, std::int64_t positions,
                                      std::optional<std::uint64_t> budgetBytes,
                                      std::optional<std::int64_t> prefillTokens) const {
    // With a maximum of 4096, a request for 0 positions is planned as 1 and one for 9000 as 4096.
    const std::int64_t context = std::min(std::max<std::int64_t>(1, positions), config.maximumPositionCount);
    Qwen4MemoryPlan result =
        Qwen4MemoryPlan::make(rung, census, config, planningPolicy(rung, context, prefillTokens),
                              roomFor(budgetBytes.value_or(0)), std::nullopt, false, prefillTokens);
    // make() was given just the room beside these holdings, so they are added to the plan
    // afterwards. Without them fits() and requiredBudgetBytes() would leave out what the process
    // already holds.
    result.residentAtEntryBytes = residentAtEntryBytes;
    result.processAllowanceBytes = processAllowanceBytes;
    return result;
}

std::vector<std::pair<Qwen4MemoryRung, std::uint64_t>> Qwen4DialLadder::rungBudgets(std::int64_t positions) const {
    std::vector<std::pair<Qwen4MemoryRung, std::uint64_t>> result;
    for (const Qwen4MemoryRung rung : rungs())
        result.emplace_back(rung, plan(rung, positions, 0).requiredBudgetBytes());
    return result;
}

std::uint64_t Qwen4DialLadder::floorBudgetBytes(std::int64_t conversationTokens) const {
    // The limit keeps the addition below from overflowing: the largest accepted count plus 2048 is
    // exactly INT64_MAX.
    if (conversationTokens < 0 || conversationTokens >= conversationTokenLimit)
        throw std::invalid_argument("a conversation's token count must lie in [0, " +
                                    std::to_string(conversationTokenLimit) + ")");
    const std::int64_t positions = std::min(conversationTokens + 2048, config.maximumPositionCount);
    return plan(Qwen4MemoryRung::floor, positions, 0).requiredBudgetBytes();
}

std::uint64_t Qwen4DialLadder::floorStreamingAllowanceBytes() const {
    const std::uint64_t cap = census.headWindowCap();
    // The test for 0 keeps cap - 1 from wrapping around. A cap of 3 tiles of 10 bytes gives a
    // window of 20.
    const std::uint64_t window = cap == 0 ? 0 : bytes::saturatingMul(cap - 1, census.headTileBytes);
    const auto tiles = static_cast<std::int64_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(1, cap), INT64_MAX));
    const Qwen4ByteCensus::StreamGeometry geometry = census.streamGeometry(false, false, tiles);
    // The read-ahead share is the default depth in steps, but no more than one full cycle. With
    // steps of 4, depth 5 and a cycle of 15 it is min(15, 20) = 15, which with a window of 20
    // makes 35.
    return bytes::saturatingAdd(
        window, std::min(geometry.cycleBytes, bytes::saturatingMul(geometry.stepBytes, geometry.defaultDepth)));
}

std::optional<std::int64_t> Qwen4DialLadder::largestFittingPositions(std::uint64_t budget) const {
    return largestFittingPositions(Qwen4MemoryRung::floor, budget);
}

std::optional<std::int64_t> Qwen4DialLadder::largestFittingPositions(Qwen4MemoryRung rung, std::uint64_t budget) const {
    // Holdings that use up the budget leave no room for any position. With no holdings the search
    // runs even for a budget of 0 and decides by itself.
    if (processHoldings() != 0 && budget <= processHoldings()) return std::nullopt;
    return Qwen4MemoryPlan::largestFittingPositions(rung, census, config, policy, roomFor(budget), dialPassTokens);
}

Qwen4MemoryPolicy Qwen4DialLadder::planningPolicy(Qwen4MemoryRung rung, std::int64_t positions,
                                                  std::optional<std::int64_t> prefillTokens) const {
    Qwen4MemoryPolicy planned = policy.withMaximumPositions(positions);
    if (!cacheBoundedByPass) return planned;
    // Every pass the plan can choose feeds at most the block, and a pass's arrays grow with its tokens.
    const std::int64_t block = std::min(positions, std::max<std::int64_t>(1, prefillTokens.value_or(positions)));
    const std::uint64_t passArrays =
        Qwen4PassTransient::estimate(config, block, positions, planned.activationBytes,
                                     rung == Qwen4MemoryRung::everything, Qwen4MemoryPlan::attentionScoreAllowanceBytes,
                                     census.embeddingReadBytesPerToken())
            .peakBytes();
    // The pass estimate can lower the policy's cache limit but not raise it.
    planned.mlxCacheBytes = std::min(planned.mlxCacheBytes, passArrays);
    return planned;
}

std::uint64_t Qwen4DialLadder::processHoldings() const {
    return bytes::saturatingAdd(residentAtEntryBytes, processAllowanceBytes);
}

std::uint64_t Qwen4DialLadder::roomFor(std::uint64_t budget) const {
    const std::uint64_t held = processHoldings();
    // Compared before subtracting, as the values are unsigned: holdings of 300 leave 700 of 1000,
    // and 0 of 200.
    return budget > held ? budget - held : 0;
}

}  // namespace corvane
