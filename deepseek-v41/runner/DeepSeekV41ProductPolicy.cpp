/*
 * Builds the two memory policies, checks them, and answers budget questions from their figures. A
 * plain set of fields passes through the Policy constructor, which stops the process at the first
 * broken rule, so code that holds a Policy can rely on those rules without testing them again. The
 * selectors return shared instances by reference, and the context and read-ahead functions are
 * pure arithmetic on the policy they are given.
 */
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runners/StatedDeviceCeiling.hpp"

namespace corvane::DeepSeekV41ProductMemoryBudget {

namespace {

[[noreturn]] void brokenPolicy(const std::string& name, const char* rule) {
    std::fprintf(stderr, "V4.1 product policy %s breaks its invariant: %s\n", name.c_str(), rule);
    std::abort();
}

// Leaves maximumPassTokens and liveGatherOperandTokens unset, so the constructor has no such
// bounds to check here.
PolicyFields macOSFields() {
    PolicyFields f;
    f.name = "macOS";
    f.transientExecutionBytes = 3'200'000'000;
    f.pinnedTransientExecutionBytes = 5'200'000'000;
    f.pinnedTransientBytesPerBlock = 0;
    f.minimumBudgetBytes = 3'410'000'000;
    f.floorPromptTokens = 768;
    f.floorNewTokens = 256;
    f.envelopePassTokens = 768;
    f.boundsLiveOperands = true;
    f.expertReadAhead = 6;
    f.expertPoolSlots = 20;
    f.headWindowRows = 4'096;
    f.budgetOvershootAllowanceBytes = 192'000'000;
    f.isExperimental = false;
    f.expertSlabSlotsPerProjection = 8;
    f.expertSlabSlotCandidates = {12, 20};
    f.expertSpareEntryBuffers = 5;
    f.measuredTransientBytes = 1'100'000'000;
    f.measuredPinnedTransientBytes = 3'600'000'000;
    return f;
}

// Both tiers declare the same 1.6 GB, which the constructor accepts because it allows equality.
// The live-operand token bound is valid only together with boundsLiveOperands.
PolicyFields iOSFields() {
    PolicyFields f;
    f.name = "iOS";
    f.transientExecutionBytes = 1'600'000'000;
    f.pinnedTransientExecutionBytes = 1'600'000'000;
    f.pinnedTransientBytesPerBlock = 80'000'000;
    f.minimumBudgetBytes = 1'900'000'000;
    f.floorPromptTokens = 512;
    f.floorNewTokens = 64;
    f.envelopePassTokens = 512;
    f.maximumPassTokens = 512;
    f.boundsLiveOperands = true;
    f.liveGatherOperandTokens = 1;
    f.expertReadAhead = 6;
    f.expertPoolSlots = 20;
    f.headWindowRows = 1'024;
    f.budgetOvershootAllowanceBytes = 192'000'000;
    f.isExperimental = true;
    f.expertSlabSlotsPerProjection = 8;
    f.expertSlabSlotCandidates = {12, 20};
    f.expertSpareEntryBuffers = 1;
    f.measuredTransientBytes = 1'000'000'000;
    f.measuredPinnedTransientBytes = 1'000'000'000;
    return f;
}

}  // namespace

Policy::Policy(const PolicyFields& f)
    : PolicyFigures(f),
      measuredTransientBytes(f.measuredTransientBytes.value_or(f.transientExecutionBytes)),
      measuredPinnedTransientBytes(f.measuredPinnedTransientBytes.value_or(f.pinnedTransientExecutionBytes)) {
    if (transientExecutionBytes < 1 || transientExecutionBytes > pinnedTransientExecutionBytes) {
        brokenPolicy(name, "1 <= transient <= pinned transient");
    }
    if (minimumBudgetBytes == 0) brokenPolicy(name, "a minimum budget above 0");
    if (floorPromptTokens < 1 || floorNewTokens < 1 || envelopePassTokens < 1 || expertReadAhead < 1 ||
        headWindowRows < 1) {
        brokenPolicy(name, "floor, envelope, read-ahead and head window of at least 1");
    }
    // The division test comes first so that the product cannot overflow. With a read-ahead of 6
    // the pool needs more than 18 slots: 20 passes, 18 would not.
    if (expertReadAhead > INT64_MAX / 3 || expertPoolSlots <= 3 * expertReadAhead) {
        brokenPolicy(name, "more pool slots than three read-ahead depths");
    }
    if ((maximumPassTokens && *maximumPassTokens < 1) || (liveGatherOperandTokens && *liveGatherOperandTokens < 1)) {
        brokenPolicy(name, "pass and live-operand token bounds of at least 1");
    }
    if (liveGatherOperandTokens && !boundsLiveOperands) brokenPolicy(name, "live operands priced but not bounded");
    if (expertSlabSlotsPerProjection < expertReadAhead) brokenPolicy(name, "slab slots of at least the read-ahead");
    if (expertSpareEntryBuffers < 0) brokenPolicy(name, "no negative spare entry buffers");
    // Measured figures left out were replaced by the declared ones above, so they pass this check
    // and leave no slack for dense read-ahead.
    if (measuredTransientBytes > transientExecutionBytes ||
        measuredPinnedTransientBytes > pinnedTransientExecutionBytes) {
        brokenPolicy(name, "measured transients within the declared ones");
    }
    std::vector<std::int64_t> above;
    for (const std::int64_t candidate : f.expertSlabSlotCandidates) {
        // Candidates at or below the base count are dropped, so the base stays the smallest rung
        // and is not listed twice. A base of 8 with candidates 20, 12, 12 and 8 gives the ladder
        // 8, 12, 20.
        if (candidate > expertSlabSlotsPerProjection) above.push_back(candidate);
    }
    std::sort(above.begin(), above.end());
    above.erase(std::unique(above.begin(), above.end()), above.end());
    expertSlabSlotLadder.push_back(expertSlabSlotsPerProjection);
    expertSlabSlotLadder.insert(expertSlabSlotLadder.end(), above.begin(), above.end());
}

const Policy& Policy::macOS() {
    // Built on the first call, so a broken rule aborts there and not at program start.
    // Initialization of a local static is thread-safe.
    static const Policy built(macOSFields());
    return built;
}

const Policy& Policy::iOS() {
    static const Policy built(iOSFields());
    return built;
}

const Policy& policy(bool hasNoProcessLimit) { return hasNoProcessLimit ? Policy::macOS() : Policy::iOS(); }
const Policy& currentPolicy() { return policy(StatedDeviceCeiling::hasNoProcessLimit()); }
std::uint64_t deviceCeilingBytes() { return StatedDeviceCeiling::currentBytes(); }

const std::set<std::uint64_t>& retiredDefaultBudgets() {
    static const std::set<std::uint64_t> budgets{3'400'000'000};
    return budgets;
}

std::int64_t maximumContextTokens(std::uint64_t budgetBytes, const Policy& policy) {
    // Both floor counts are small positive policy figures, so the base cannot overflow.
    const std::int64_t base = policy.floorPromptTokens + policy.floorNewTokens - 1;
    const std::uint64_t extra =
        budgetBytes > policy.minimumBudgetBytes ? (budgetBytes - policy.minimumBudgetBytes) / contextBytesPerToken : 0;
    // Compared while still unsigned: past this line the extra positions are below the cap, so the
    // cast and the sum below cannot overflow.
    if (extra >= static_cast<std::uint64_t>(maximumContextTokenCount)) return maximumContextTokenCount;
    // The base can still carry the sum past the cap, hence the second limit. On macOS the base is
    // 768 + 256 - 1 = 1023, and a budget 4,638,000 bytes above the minimum adds 1000 positions,
    // giving 2023.
    return std::min<std::int64_t>(base + static_cast<std::int64_t>(extra), maximumContextTokenCount);
}

std::uint64_t grantedDenseReadAheadBytes(std::uint64_t requestedBytes, const Policy& policy, bool pinned) {
    const std::uint64_t declared = pinned ? policy.pinnedTransientExecutionBytes : policy.transientExecutionBytes;
    const std::uint64_t measured = pinned ? policy.measuredPinnedTransientBytes : policy.measuredTransientBytes;
    // The first comparison keeps the unsigned subtraction from wrapping. On macOS the unpinned
    // slack is 3.2 - 1.1 = 2.1 GB, so a request of 2 GB is granted whole and one of 2.2 GB gets 0.
    return declared >= measured && declared - measured >= requestedBytes ? requestedBytes : 0;
}

}  // namespace corvane::DeepSeekV41ProductMemoryBudget
