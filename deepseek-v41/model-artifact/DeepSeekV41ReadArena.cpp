/*
 * Turns the shapes of opened blocks into byte budgets and then into a pipeline configuration. `of`
 * walks the blocks once and keeps the largest value seen for each term, so the result fits the
 * worst block rather than the sum of them. The other methods derive totals from those stored terms
 * on each call and cache nothing. Sizes that overflow saturate instead of wrapping, and
 * `pipelineConfiguration` is where such a total is finally refused.
 */
#include "deepseek-v41/model-artifact/DeepSeekV41ReadArena.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "deepseek-v41/experts/DeepSeekV41ExpertReadPlan.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/pipeline/ReadArena.hpp"

namespace corvane {

namespace {

// Doubles as the overflow marker: a term that cannot be represented becomes this value, stays
// there through the sums, and is too large for the signed check in `pipelineConfiguration`.
constexpr std::uint64_t largestArenaBytes = std::numeric_limits<std::uint64_t>::max();

// A read of `length` bytes in the arena: whole granules and one more for its widening.
std::uint64_t arenaCost(std::uint64_t length, std::uint64_t granule) {
    // With a granule of 4096, a length of 5000 rounds to 8192 and costs 12288 with the extra
    // granule.
    const std::optional<std::uint64_t> rounded = roundUp(length, granule);
    return checkedAdd(rounded.value_or(largestArenaBytes), granule).value_or(largestArenaBytes);
}

// Saturating, because a wrapped total would look small and pass the later size check.
std::uint64_t sumOf(std::initializer_list<std::uint64_t> terms) {
    SaturatingSum sum;
    for (const std::uint64_t term : terms) sum.add(term);
    return sum.value;
}

// The arena bytes of one expert's reads when no other expert of its tiles is read with it, at
// every place a tile holds an expert; the largest, and the largest single read.
std::pair<std::uint64_t, std::uint64_t> expertCost(const DeepSeekV41BlockArtifact& block, bool wholeTiles,
                                                   std::uint64_t granule) {
    std::map<DeepSeekV41ExpertProjection, std::uint64_t> bytes;
    for (const auto& [projection, record] : block.experts()) bytes[projection] = record.bytes;
    const std::int64_t members = block.expertsPerTile();
    std::set<std::int64_t> halves;
    std::uint64_t worst = 0;
    std::uint64_t largestRead = 0;
    for (const auto& [expert, slot] : block.expertSlots()) {
        // The slot's place within its tile. With two experts per tile, slots 0 to 5 give 0, 1, 0,
        // 1, 0, 1; the floor of 1 keeps the remainder defined when the count is zero.
        const std::int64_t half = slot % std::max<std::int64_t>(members, 1);
        // One expert stands for all others at the same place, so a block costs as many plans as it
        // has distinct places, not experts.
        if (!halves.insert(half).second) continue;
        std::vector<DeepSeekV41ExpertPlacement> placements;
        for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
            placements.push_back(block.placement(expert, projection));
        }
        // All projections of the expert go into one plan, so the cost follows the reads the plan
        // really issues.
        const DeepSeekV41ExpertReadPlan plan = DeepSeekV41ExpertReadPlan::of({placements}, bytes, wholeTiles);
        SaturatingSum cost;
        for (const DeepSeekV41ExpertReadPlan::Read& read : plan.reads) {
            // The extra granule is paid per read, so a plan split into more reads costs more for
            // the same bytes. The largest read is kept as a raw length, without rounding.
            cost.add(arenaCost(read.range.length, granule));
            largestRead = std::max(largestRead, read.range.length);
        }
        worst = std::max(worst, cost.value);
    }
    return {worst, largestRead};
}

}  // namespace

std::uint64_t DeepSeekV41ReadArena::readCost(std::uint64_t length, std::int64_t granuleBytes) {
    return arenaCost(length, static_cast<std::uint64_t>(std::max<std::int64_t>(granuleBytes, 1)));
}

std::uint64_t DeepSeekV41ReadArena::expertMatrixCost(std::int64_t packedBytes, std::int64_t scaleBytes,
                                                     std::int64_t members, bool wholeTiles, std::int64_t granuleBytes) {
    // Clamped before the casts: a negative count cast to unsigned would become an enormous size.
    const auto granule = static_cast<std::uint64_t>(std::max<std::int64_t>(granuleBytes, 1));
    const auto p = static_cast<std::uint64_t>(std::max<std::int64_t>(packedBytes, 0));
    const auto s = static_cast<std::uint64_t>(std::max<std::int64_t>(scaleBytes, 0));
    const auto m = static_cast<std::uint64_t>(std::max<std::int64_t>(members, 1));
    const std::uint64_t tile =
        checkedMultiply(checkedAdd(p, s).value_or(largestArenaBytes), m).value_or(largestArenaBytes);
    if (wholeTiles) return arenaCost(tile, granule);
    // Packed run and scale run as two reads. The single spanning read below can cost more: with p
    // = 4096, s = 8192, two members and a granule of 4096, two reads cost 8192 + 12288 = 20480,
    // one read of 20480 bytes costs 24576.
    std::uint64_t worst = sumOf({arenaCost(p, granule), arenaCost(s, granule)});
    // The last member's runs are parted by the other members' scales: one read when that is one run.
    if (m <= 2) worst = std::max(worst, arenaCost(sumOf({p, s, (m - 1) * s}), granule));
    return worst;
}

std::uint64_t DeepSeekV41ReadArena::readAheadBytes() const { return std::max(denseBytes, headWindowBytes); }

std::uint64_t DeepSeekV41ReadArena::arenaBytes() const {
    // The dense term can count three times, since read-ahead may equal it. With expert run 6,
    // dense 10, head window 4 and rows 1, the sum is 12 + 20 + 4 + 1 + 10 = 47, before any
    // rounding to mapping units.
    const std::uint64_t terms =
        sumOf({expertRunBytes, expertRunBytes, denseBytes, denseBytes, headWindowBytes, rowBytes, readAheadBytes()});
    return ReadArena::mappedBytesOf(terms, granuleBytes, mappingBytes).value_or(largestArenaBytes);
}

std::uint64_t DeepSeekV41ReadArena::heldBytes() const {
    const std::uint64_t arena = arenaBytes();
    // Guards the unsigned subtraction against wrapping. Whatever the mapping rounding added stays
    // in the held part.
    return arena > readAheadBytes() ? arena - readAheadBytes() : 0;
}

ReadPipelineConfiguration DeepSeekV41ReadArena::pipelineConfiguration(std::int64_t queueDepth, bool noCache) const {
    const std::uint64_t arena = arenaBytes();
    // Must come before the cast to a signed size below; a saturated total ends here too.
    if (arena > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw DeepSeekV41Error::configuration("the V4.1 read arena of " + std::to_string(arena) +
                                              " bytes cannot be addressed");
    }
    // Raised to at least one granule, even if the terms are all zero.
    return ReadPipelineConfiguration::overArena(std::max<std::int64_t>(static_cast<std::int64_t>(arena), granuleBytes),
                                                readAheadBytes(), granuleBytes, queueDepth, noCache);
}

DeepSeekV41ReadArena DeepSeekV41ReadArena::of(const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks,
                                              const DeepSeekV41GlobalArtifact& global, const DeepSeekV41Config& config,
                                              bool verifiesTileDigests, std::int64_t headWindowRows,
                                              const std::vector<std::int64_t>& pinnedBlocks) {
    DeepSeekV41ReadArena arena;
    // The default mapping unit stays when the platform reports no huge page size.
    if (const std::int64_t huge = transparentHugePageBytes(); huge > 0) arena.mappingBytes = huge;
    const auto granule = static_cast<std::uint64_t>(arena.granuleBytes);
    // The index serves as the block number, both against `pinnedBlocks` and in the config lookup,
    // so `blocks` must be in block order and hold no null entries.
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const DeepSeekV41BlockArtifact& block = *blocks[b];
        const bool pinned =
            std::find(pinnedBlocks.begin(), pinnedBlocks.end(), static_cast<std::int64_t>(b)) != pinnedBlocks.end();
        // Pinning removes a block from the dense term only; its experts are still counted below.
        if (!pinned) arena.denseBytes = std::max(arena.denseBytes, block.denseArenaBytes(arena.granuleBytes));
        if (block.expertCount() == 0 || block.experts().empty()) continue;
        const auto [perExpert, largestRead] = expertCost(block, verifiesTileDigests, granule);
        const auto k = static_cast<std::uint64_t>(
            std::max<std::int64_t>(config.blockExpertsPerToken(static_cast<std::int64_t>(b)), 1));
        // The product is taken per block before the maximum, because the experts per token are
        // looked up per block: 3 MB x 8 outweighs 5 MB x 4, though its single expert is smaller.
        arena.expertRunBytes =
            std::max(arena.expertRunBytes, checkedMultiply(perExpert, k).value_or(largestArenaBytes));
        arena.expertReadBytes = std::max(arena.expertReadBytes, largestRead);
    }
    // The upper bound is itself at least 1, since `std::clamp` needs its low bound not to exceed
    // the high one. A request for 0 rows becomes 1.
    const std::int64_t windowRows =
        std::clamp<std::int64_t>(headWindowRows, 1, std::max<std::int64_t>(config.vocabularySize, 1));
    // With no head bytes the term stays zero rather than costing the widening granule.
    if (const std::uint64_t window = global.rowBytes(DeepSeekV41GlobalTensor::head, windowRows); window > 0) {
        arena.headWindowBytes = arenaCost(window, granule);
    }
    // Two granules cover both rounding and widening without rounding the round itself: 10000 bytes
    // at 4096 give 18192, above the 16384 of `arenaCost`.
    arena.rowBytes = std::max(sumOf({DeepSeekV41BlockArtifact::engramRoundBytes, granule, granule}),
                              arenaCost(global.rowBytes(DeepSeekV41GlobalTensor::embed, 1), granule));
    return arena;
}

void to_json(nlohmann::ordered_json& json, const DeepSeekV41ReadArena& arena) {
    // Derived totals are written beside the stored terms; `expertReadBytes` is left out.
    json = nlohmann::ordered_json{{"expertRunBytes", arena.expertRunBytes},   {"denseBytes", arena.denseBytes},
                                  {"headWindowBytes", arena.headWindowBytes}, {"rowBytes", arena.rowBytes},
                                  {"readAheadBytes", arena.readAheadBytes()}, {"arenaBytes", arena.arenaBytes()},
                                  {"granuleBytes", arena.granuleBytes},       {"mappingBytes", arena.mappingBytes}};
}

}  // namespace corvane
