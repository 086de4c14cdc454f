/*
 * Turns a run's token counts, configuration and reserved pools into one byte requirement and sets
 * it against a budget. `plan` is the centre: it gathers the terms that do not depend on the
 * prefill pass, sums them once, then prices pass widths on top of that sum. The reply search and
 * the slab sizing both call `plan`, the first as a yes-or-no test and the second for its headroom.
 * Results that leave 64 bits are refused, reported as absent, flagged or clamped to the largest
 * value rather than wrapped, and no state is kept between calls.
 */
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/device/MemoryFacts.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/memory/LargestFittingCount.hpp"

namespace corvane::DeepSeekV41ProductMemoryBudget {

namespace {

// Serves both as the value an overflowing sum or product is clamped to and as an allowance no
// state can exceed.
constexpr std::uint64_t largestBytes = std::numeric_limits<std::uint64_t>::max();

// Being noreturn, it lets callers dereference an optional right after testing it, with no extra
// branch.
[[noreturn]] void refuseProductMemoryBudget(const std::string& text) { throw DeepSeekV41Error::configuration(text); }

// A configuration size the arithmetic multiplies: negative sizes are refused by name.
std::uint64_t size(const char* field, std::int64_t value) {
    // Tested before the cast, which would turn -1 into 2^64 - 1 and let it pass as a huge size.
    if (value < 0)
        refuseProductMemoryBudget(std::string("the V4.1 memory plan needs a non-negative ") + field + ", not " +
                                  std::to_string(value));
    return static_cast<std::uint64_t>(value);
}

// Linear search of the source list. Compression alone does not give a block compressed state: a
// block missing from this list is charged for its window only.
bool isKeyValueSource(const DeepSeekV41Config& configuration, std::int64_t block) {
    const auto& sources = configuration.keyValueSourceLayers;
    return std::find(sources.begin(), sources.end(), block) != sources.end();
}

// The sliding-window rows every block keeps, two bytes per element.
std::uint64_t windowBytes(const DeepSeekV41Config& configuration) {
    const std::uint64_t rows = size("slidingWindow", configuration.slidingWindow);
    const std::uint64_t width = size("attentionHeadDimension", configuration.attentionHeadDimension);
    // With a window of 128 rows and a head dimension of 64 this is 2 x 128 x 64 = 16,384 bytes. An
    // absent inner product carries through the outer call, so one test covers both steps.
    const auto window = checkedMultiply(checkedMultiply(std::uint64_t{2}, rows), width);
    if (!window)
        refuseProductMemoryBudget(
            "2 x slidingWindow x attentionHeadDimension exceeds UInt64.max in the V4.1 generation state");
    return *window;
}

// generationState sums `retained` over the blocks but takes the maximum of `replacement`, because
// the plan charges for one block being replaced at a time.
struct BlockState {
    std::uint64_t retained = 0;
    std::uint64_t replacement = 0;
};

// Exact sum of terms, each absent when it alone exceeds 64 bits; absent when the sum does.
std::optional<std::uint64_t> exactSum(std::initializer_list<std::optional<std::uint64_t>> terms) {
    std::uint64_t total = 0;
    for (const auto& term : terms) {
        // An absent term ends the sum instead of counting as 0, which would understate the memory.
        if (!term) return std::nullopt;
        const auto sum = checkedAdd(total, *term);
        if (!sum) return std::nullopt;
        total = *sum;
    }
    return total;
}

// a x b x c exactly, absent beyond 64 bits (0 when any factor is 0).
std::optional<std::uint64_t> product3(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // Zero is settled first because a x b alone could overflow while c is 0: 2^40 x 2^40 x 0 must
    // give 0, not absent.
    if (a == 0 || b == 0 || c == 0) return 0;
    return checkedMultiply(checkedMultiply(a, b), c);
}

// R and T of one compressing source block; absent when either exceeds 64 bits.
std::optional<BlockState> compressingBlockState(std::uint64_t window, std::uint64_t positions, std::uint64_t ratio,
                                                std::uint64_t h, std::uint64_t d) {
    // positions >= 1 and ratio >= 1, both below 2^63: the numerator fits.
    const std::uint64_t rows = (positions - 1 + ratio) / ratio;
    // The division above rounds up: 1,000 positions at ratio 16 give 1,015 / 16 = 63 rows, and
    // 10,000 give 625, cut to 256 here. The cap applies to the h term of the replacement alone;
    // its d term still pays for all 625 rows.
    const std::uint64_t cappedRows = std::min<std::uint64_t>(rows, 256);
    // Ratio 1 turns each position into a row of its own, so nothing is carried. Otherwise the term
    // grows with the ratio: 16 with an h of 64 adds 8 x 16 x 64 = 8,192 bytes to both sizes.
    const std::optional<std::uint64_t> carried = ratio != 1 ? product3(8, ratio, h) : std::optional<std::uint64_t>(0);
    const auto retained = exactSum({window, product3(2, rows, h), product3(2, rows, d), carried});
    const auto replacement = exactSum({window, product3(2, cappedRows, h), product3(2, rows, d), carried});
    if (!retained || !replacement) return std::nullopt;
    return BlockState{*retained, *replacement};
}

// The label goes into the error, so a refusal tells which term pushed the sum past 64 bits.
std::uint64_t addTerm(std::uint64_t sum, std::uint64_t term, const char* label) {
    const auto total = checkedAdd(sum, term);
    if (!total)
        refuseProductMemoryBudget(std::string("V4.1 ") + label +
                                  " makes the product memory requirement exceed UInt64.max");
    return *total;
}

// The comparison keeps the unsigned subtraction from wrapping when the total is the smaller one.
std::uint64_t excessOver(std::uint64_t total, std::uint64_t envelope) {
    return total > envelope ? total - envelope : 0;
}

// Prices the policy's reference pass: a first pass whose ids are the whole context. `plan` charges
// a real pass only for what it needs beyond this figure, so a pass that costs no more adds 0.
std::uint64_t envelope(const DeepSeekV41Config& configuration, const PassTransientTotal& passTransient,
                       const Policy& policy) {
    return passTransient(configuration, policy.envelopePassTokens, policy.envelopePassTokens, false);
}

}  // namespace

// Walks the blocks once, adding up what they retain and keeping the largest replacement. `plan`
// relies on its refusals: after it returns, the token counts are at least 1 and their sum is
// representable.
GenerationStateBytes generationState(const DeepSeekV41Config& configuration, std::int64_t promptTokens,
                                     std::int64_t newTokens) {
    if (promptTokens < 1 || newTokens < 1) {
        refuseProductMemoryBudget("a bounded V4.1 run needs at least one prompt token and one new token");
    }
    const auto sum = checkedAdd(promptTokens, newTokens);
    const std::int64_t limit = configuration.maximumPositionCount;
    // The absent sum is tested before it is read. With a limit of 4,096, a prompt of 4,000 and 97
    // new tokens take exactly 4,096 positions and pass; 98 new tokens are refused.
    if (!sum || limit < 1 || *sum - 1 > limit) {
        refuseProductMemoryBudget(std::to_string(promptTokens) + " + " + std::to_string(newTokens) +
                                  " - 1 positions exceed the verified V4.1 position limit " + std::to_string(limit));
    }
    const auto positions = static_cast<std::uint64_t>(*sum - 1);
    const std::uint64_t window = windowBytes(configuration);
    const std::uint64_t h = size("attentionHeadDimension", configuration.attentionHeadDimension);
    const std::uint64_t d = size("indexHeadDimension", configuration.indexHeadDimension);
    GenerationStateBytes state;
    bool saturated = false;
    for (std::int64_t block = 0; block < configuration.numberOfLayers; ++block) {
        const std::int64_t ratio = configuration.compressionRatio(block);
        // The window alone is the default for blocks that do not compress or are not key-value
        // sources. The ratio is tested first because compressingBlockState divides by it.
        BlockState blockState{window, window};
        if (ratio >= 1 && isKeyValueSource(configuration, block)) {
            const auto computed = compressingBlockState(window, positions, static_cast<std::uint64_t>(ratio), h, d);
            if (!computed) {
                refuseProductMemoryBudget("the V4.1 generation state of block " + std::to_string(block) +
                                          " exceeds UInt64.max");
            }
            blockState = *computed;
        }
        const auto total = checkedAdd(state.retainedStateBytes, blockState.retained);
        // The flag stays set once raised, since adding a block of 0 bytes to the clamped total
        // would succeed again. The loop goes on after an overflow, so a later block too large by
        // itself is still refused by its own number.
        saturated = saturated || !total;
        state.retainedStateBytes = total.value_or(largestBytes);
        state.replacementBlockStateBytes = std::max(state.replacementBlockStateBytes, blockState.replacement);
    }
    if (saturated) refuseProductMemoryBudget("the V4.1 generation state exceeds UInt64.max");
    return state;
}

std::uint64_t contextTransientBytes(const DeepSeekV41Config& configuration, std::int64_t positions,
                                    std::uint64_t allowanceBytes) {
    if (positions < 0) refuseProductMemoryBudget("a context of " + std::to_string(positions) + " positions");
    std::uint64_t rows = 0;
    for (std::int64_t block = 0; block < configuration.numberOfLayers; ++block) {
        const std::int64_t ratio = configuration.compressionRatio(block);
        // The smallest ratio gives the most rows: 10,000 positions at ratios 16 and 4 give 625 and
        // 2,500, so 2,500 is kept. Ratios below 1 are skipped, which also avoids dividing by zero.
        // A partial row is dropped here, whereas compressingBlockState rounds it up.
        if (ratio >= 1) rows = std::max(rows, static_cast<std::uint64_t>(positions / ratio));
    }
    // An index head dimension of 128 with 8 heads gives 512 + 160 + 30 = 702 bytes per row.
    const auto rowBytes = exactSum(
        {checkedMultiply(std::uint64_t{4}, size("indexHeadDimension", configuration.indexHeadDimension)),
         checkedMultiply(std::uint64_t{20}, size("indexHeadCount", configuration.indexHeadCount)), std::uint64_t{30}});
    if (!rowBytes) {
        refuseProductMemoryBudget(
            "4 x indexHeadDimension + 20 x indexHeadCount + 30 exceeds UInt64.max in the V4.1 context transient");
    }
    // Clamped rather than refused at this point; adding even one more byte then fails the checked
    // sums that follow.
    const std::uint64_t indexerRows = checkedMultiply(rows, *rowBytes).value_or(largestBytes);
    // Must return before generationState, which refuses a run with no new token.
    if (positions == 0) return indexerRows;
    // One prompt token plus `positions` new ones less 1 is exactly `positions`, so the state is
    // priced for the same length as the rows.
    const std::uint64_t retained = generationState(configuration, 1, positions).retainedStateBytes;
    // A state of 5,000 bytes against an allowance of 4,000 adds 1,000; one within the allowance
    // adds nothing, and the subtraction cannot wrap.
    if (retained <= allowanceBytes) return indexerRows;
    const auto total = checkedAdd(indexerRows, retained - allowanceBytes);
    if (!total) refuseProductMemoryBudget("the V4.1 context transient exceeds UInt64.max");
    return *total;
}

std::uint64_t liveGatherOperandBytes(const DeepSeekV41Config& configuration, std::int64_t promptTokens,
                                     std::uint64_t expertTileStrideBytes, const Policy& policy, bool priced) {
    // Returns before the stride is looked at, so a run that does not price the gather may leave
    // the stride at 0.
    if (!priced || !policy.liveGatherOperandTokens) return 0;
    if (expertTileStrideBytes == 0) {
        refuseProductMemoryBudget(
            "the " + policy.name +
            " V4.1 policy prices the routed gather separately and needs the artifact's expert tile stride to do it");
    }
    std::int64_t experts = 0;
    for (std::int64_t block = 0; block < configuration.numberOfLayers; ++block) {
        // The block that routes to the most experts sets the price. Starting from 0 also keeps a
        // negative count out of the unsigned cast below.
        experts = std::max(experts, configuration.blockExpertsPerToken(block));
    }
    // The prompt is cut to the policy's live tokens and raised to at least 1. A prompt of 500 with
    // 32 live tokens, 8 experts and a stride of 1,000,000 gives 32 x 3 x 8 x 1,000,000 =
    // 768,000,000 bytes.
    const std::int64_t tokens =
        promptTokens >= 1 ? std::max<std::int64_t>(1, std::min(promptTokens, *policy.liveGatherOperandTokens)) : 1;
    const auto bytes =
        checkedMultiply(checkedMultiply(checkedMultiply(static_cast<std::uint64_t>(tokens), std::uint64_t{3}),
                                        static_cast<std::uint64_t>(experts)),
                        expertTileStrideBytes);
    if (!bytes)
        refuseProductMemoryBudget(
            "the V4.1 live routed-gather operands (expertsPerToken x tile stride) exceed UInt64.max");
    return *bytes;
}

DeepSeekV41ProductMemoryPlan plan(const PlanArguments& a, const DeepSeekV41Config& configuration, const Policy& policy,
                                  const PassTransientTotal& passTransient) {
    const std::int64_t P = a.promptTokens;
    // The unraised value is kept beside `first` because the excess below compares it with the pass
    // width to tell whether the first block needs a further pass.
    const std::int64_t firstRaw = a.firstBlockIsWholePrompt ? P : std::min(P, a.firstBlockTokenCount);
    const std::int64_t first = std::max<std::int64_t>(firstRaw, 1);
    const std::int64_t later = std::min(P, a.laterBlockTokenCount);
    const std::int64_t laterOrZero = std::max<std::int64_t>(later, 0);

    DeepSeekV41ProductMemoryPlan result;
    result.declaredBudgetBytes = a.declaredBudgetBytes;
    result.transientExecutionBytes = policy.transientExecutionBytes;
    // Recorded in the plan but left out of the sum below, so it changes neither the requirement
    // nor the headroom.
    result.denseReadAheadBytes = grantedDenseReadAheadBytes(a.requestedDenseReadAheadBytes, policy, false);
    const GenerationStateBytes state = generationState(configuration, P, a.newTokens);
    result.retainedStateBytes = state.retainedStateBytes;
    result.replacementBlockStateBytes = state.replacementBlockStateBytes;
    result.liveGatherOperandBytes =
        liveGatherOperandBytes(configuration, P, a.expertTileStrideBytes, policy, a.pricesLiveOperands);
    // generationState has checked that P + N - 1 is representable.
    result.contextTransientBytes =
        contextTransientBytes(configuration, P + a.newTokens - 1, policy.transientExecutionBytes);
    result.expertPoolBytes = a.expertPoolBytes;
    result.mlxCacheBytes = a.mlxCacheBytes;
    result.pinnedDeterministicBytes = a.pinnedDeterministicBytes;
    result.retainedHostBytes = a.retainedHostBytes;
    result.residentAtEntryBytes = a.residentAtEntryBytes;
    result.readArenaBytes = a.readArenaBytes;
    result.readAheadArenaBytes = a.readAheadArenaBytes;

    // A term added to this chain must also join the sum in accountsForDeclaredBudget; otherwise
    // the check at the end of `plan` refuses a fitting run as soon as that term is above 0.
    std::uint64_t sum = addTerm(result.transientExecutionBytes, result.contextTransientBytes, "context transient");
    sum = addTerm(sum, result.retainedStateBytes, "generation state");
    sum = addTerm(sum, result.replacementBlockStateBytes, "one-block state replacement");
    sum = addTerm(sum, result.expertPoolBytes, "routed-expert pool");
    sum = addTerm(sum, result.mlxCacheBytes, "MLX cache");
    sum = addTerm(sum, result.pinnedDeterministicBytes, "pinned deterministic weights");
    sum = addTerm(sum, result.liveGatherOperandBytes, "live routed-gather operands");
    sum = addTerm(sum, result.retainedHostBytes, "retained host buffers");
    sum = addTerm(sum, result.residentAtEntryBytes, "resident at entry");
    sum = addTerm(sum, result.readArenaBytes, "read arena");
    sum = addTerm(sum, result.readAheadArenaBytes, "read-ahead");

    const std::uint64_t envelopeBytes = envelope(configuration, passTransient, policy);
    // Excess of the dearer of two passes at width x. With a prompt of 1,000, a first block of 600,
    // later blocks of 300 and x = 400, it prices 400 ids over a context of 600, continuing, and
    // 300 ids over 1,000. Later blocks of fewer than 2 ids are not priced.
    const auto excess = [&](std::int64_t x) {
        std::uint64_t bytes =
            excessOver(passTransient(configuration, std::min(first, x), first, firstRaw > x), envelopeBytes);
        if (later >= 2) {
            bytes =
                std::max(bytes, excessOver(passTransient(configuration, std::min(later, x), P, true), envelopeBytes));
        }
        return bytes;
    };
    // Overflow is an error here, not a width that fails to fit, so it can throw out of the middle
    // of the search.
    const auto priced = [&](std::uint64_t excessBytes) {
        const auto total = checkedAdd(sum, excessBytes);
        if (!total)
            refuseProductMemoryBudget("a V4.1 prefill pass makes the product memory requirement exceed UInt64.max");
        return *total;
    };
    // The policy's minimum is part of the test, so a budget below it fits no width at all.
    const auto need = [&](std::int64_t x) { return std::max(policy.minimumBudgetBytes, priced(excess(x))); };
    const auto fits = [&](std::int64_t x) { return a.declaredBudgetBytes >= need(x); };

    const std::int64_t widest = std::max(first, laterOrZero);
    std::int64_t pass = 1;
    if (!a.searchesPrefillPass) {
        if (a.fixedPrefillPassTokens < 1)
            refuseProductMemoryBudget("a prefill pass of " + std::to_string(a.fixedPrefillPassTokens) + " ids");
        // A fixed pass is cut to the longest block but is not held to the policy's maximum or to
        // the budget; a shortfall shows up as headroom 0.
        pass = std::min(a.fixedPrefillPassTokens, widest);
    } else {
        std::int64_t cap = widest;
        if (policy.maximumPassTokens) cap = std::min(cap, *policy.maximumPassTokens);
        // When no width fits, the plan is still priced at one id, so the caller can see the
        // requirement the budget misses.
        pass = largestFittingCount(1, cap, fits).value_or(1);
    }
    result.prefillPassTokens = pass;
    result.prefillPassTransientBytes = excess(pass);
    const std::uint64_t unpadded = priced(result.prefillPassTransientBytes);
    // With a minimum of 8,000 and 6,500 unpadded bytes, the requirement is 8,000 and the padding
    // 1,500; a budget of 9,000 then leaves a headroom of 1,000.
    result.requiredBudgetBytes = std::max(policy.minimumBudgetBytes, unpadded);
    result.productFloorPaddingBytes = result.requiredBudgetBytes - unpadded;
    result.headroomBytes =
        a.declaredBudgetBytes >= result.requiredBudgetBytes ? a.declaredBudgetBytes - result.requiredBudgetBytes : 0;
    // Checks the terms against the budget before the plan leaves. A plan that does not fit is
    // exempt, because its headroom is held at 0 and the sum cannot balance.
    if (result.fitsDeclaredBudget() && !result.accountsForDeclaredBudget()) {
        refuseProductMemoryBudget("the V4.1 product memory plan does not account for the declared budget");
    }
    return result;
}

// Each probe builds a complete plan, with its own pass search. A reply of N after one prompt token
// takes N positions, so the position limit is itself the upper bound. The resident bytes and read
// arenas keep their default of 0 and are not counted.
std::int64_t largestFittingNewTokenCount(std::uint64_t declaredBudgetBytes, const DeepSeekV41Config& configuration,
                                         std::uint64_t expertPoolBytes, std::uint64_t mlxCacheBytes,
                                         std::uint64_t pinnedDeterministicBytes, std::uint64_t expertTileStrideBytes,
                                         std::uint64_t retainedHostBytes, const Policy& policy, bool pricesLiveOperands,
                                         const PassTransientTotal& passTransient) {
    const std::int64_t limit = configuration.maximumPositionCount;
    // Answers 0 for a configuration without positions, where generationState would throw.
    if (limit <= 0) return 0;
    const auto fits = [&](std::int64_t newTokens) {
        PlanArguments arguments;
        arguments.declaredBudgetBytes = declaredBudgetBytes;
        arguments.promptTokens = 1;
        arguments.newTokens = newTokens;
        arguments.expertPoolBytes = expertPoolBytes;
        arguments.mlxCacheBytes = mlxCacheBytes;
        arguments.pinnedDeterministicBytes = pinnedDeterministicBytes;
        arguments.expertTileStrideBytes = expertTileStrideBytes;
        arguments.retainedHostBytes = retainedHostBytes;
        arguments.pricesLiveOperands = pricesLiveOperands;
        return plan(arguments, configuration, policy, passTransient).fitsDeclaredBudget();
    };
    return largestFittingCount(1, limit, fits).value_or(0);
}

SlabBytes expertSlabBytes(std::int64_t slotsPerProjection, std::int64_t packedBytes, std::int64_t scaleBytes,
                          std::int64_t pageSize) {
    // Covers the unsigned casts below and rules out rounding to a page of 0 bytes.
    if (slotsPerProjection < 0 || packedBytes < 0 || scaleBytes < 0 || pageSize < 1) return {0, true};
    const auto region = [&](std::int64_t perSlot) -> std::optional<std::uint64_t> {
        const auto bytes =
            checkedMultiply(static_cast<std::uint64_t>(slotsPerProjection), static_cast<std::uint64_t>(perSlot));
        if (!bytes) return std::nullopt;
        // A region of up to one page keeps its exact size; a larger one is rounded up to whole
        // pages. With 16,384-byte pages, 20 slots of 1,000 bytes become 32,768 while 20 of 100
        // bytes stay 2,000, so the slab takes (32,768 + 2,000) x 3 = 104,304 bytes.
        if (*bytes <= static_cast<std::uint64_t>(pageSize)) return bytes;
        return roundUp(*bytes, static_cast<std::uint64_t>(pageSize));
    };
    const auto packed = region(packedBytes);
    const auto scale = region(scaleBytes);
    // The fallback values only let the expression be formed; the next line tests both regions
    // themselves, so a fallback cannot reach the result.
    const auto total = checkedMultiply(checkedAdd(packed.value_or(largestBytes), scale.value_or(0)), std::uint64_t{3});
    if (!packed || !scale || !total) return {0, true};
    return {*total, false};
}

// Takes the page size from the platform, so the result can differ between machines; the
// four-argument form gives the same answer everywhere.
SlabBytes expertSlabBytes(std::int64_t slotsPerProjection, std::int64_t packedBytes, std::int64_t scaleBytes) {
    return expertSlabBytes(slotsPerProjection, packedBytes, scaleBytes, pageSizeBytes());
}

std::int64_t expertSlabSlots(std::uint64_t declaredBudgetBytes, const DeepSeekV41Config& configuration,
                             std::uint64_t mlxCacheBytes, const SlabPrice& price, std::uint64_t retainedHostBytes,
                             const Policy& policy, const PassTransientTotal& passTransient) {
    const std::int64_t base = policy.expertSlabSlotsPerProjection;
    const auto baseBytes = price(base);
    if (!baseBytes) refuseProductMemoryBudget("the V4.1 expert slab's reservation exceeds UInt64.max");
    // The floor plan: the policy's smallest prompt and reply with the base slab as the expert
    // pool. Its headroom is what a larger slab may grow into.
    PlanArguments arguments;
    arguments.declaredBudgetBytes = declaredBudgetBytes;
    arguments.promptTokens = policy.floorPromptTokens;
    arguments.newTokens = policy.floorNewTokens;
    arguments.expertPoolBytes = *baseBytes;
    arguments.mlxCacheBytes = mlxCacheBytes;
    arguments.retainedHostBytes = retainedHostBytes;
    const std::uint64_t headroom = plan(arguments, configuration, policy, passTransient).headroomBytes;
    std::int64_t chosen = base;
    for (const std::int64_t count : policy.expertSlabSlotLadder) {
        if (count <= base) continue;
        const auto bytes = price(count);
        // Stops at the first count that does not fit, so the ladder's order matters. At 100 bytes
        // a slot, a base of 8, a headroom of 500 and steps 10, 12 and 16, the growth is 200, 400
        // and 800, and 12 is chosen. A price below the base also stops the climb, before the
        // subtraction could wrap.
        if (!bytes || *bytes < *baseBytes || *bytes - *baseBytes > headroom) break;
        chosen = count;
    }
    return chosen;
}

// Takes the difference of two lengths so that fixed costs such as the windows cancel out. Both
// lengths must lie within the position limit, or generationState refuses.
std::uint64_t measuredContextBytesPerToken(const DeepSeekV41Config& configuration) {
    const auto growth = [&](std::int64_t positions) {
        const GenerationStateBytes state = generationState(configuration, 1, positions);
        const auto total = checkedAdd(checkedAdd(state.retainedStateBytes, state.replacementBlockStateBytes),
                                      contextTransientBytes(configuration, positions, largestBytes));
        if (!total) refuseProductMemoryBudget("the V4.1 context transient exceeds UInt64.max");
        return *total;
    };
    const std::uint64_t longer = growth(8'192);
    const std::uint64_t shorter = growth(4'096);
    // Totals of 50,000,000 and 29,520,000 bytes give 20,480,000 / 4,096 = 5,000 bytes per
    // position; a remainder is dropped.
    return longer > shorter ? (longer - shorter) / 4'096 : 0;
}

}  // namespace corvane::DeepSeekV41ProductMemoryBudget
