// The two built-in V4.1 product memory policies ("macOS" for devices that state no per-process
// memory limit, Linux among them; "iOS" for devices that do), the choice between them, and the
// namespace constants for the longest context a budget allows and the retired default budgets.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::DeepSeekV41ProductMemoryBudget {

// The figures a policy states as they are given.
struct PolicyFigures {
    std::string name;
    std::uint64_t transientExecutionBytes = 0;
    std::uint64_t pinnedTransientExecutionBytes = 0;
    std::uint64_t pinnedTransientBytesPerBlock = 0;
    std::uint64_t minimumBudgetBytes = 0;
    std::int64_t floorPromptTokens = 0;
    std::int64_t floorNewTokens = 0;
    std::int64_t envelopePassTokens = 0;
    std::optional<std::int64_t> maximumPassTokens;
    bool boundsLiveOperands = false;
    std::optional<std::int64_t> liveGatherOperandTokens;
    std::int64_t expertReadAhead = 0;
    std::int64_t expertPoolSlots = 0;
    std::int64_t headWindowRows = 0;
    std::uint64_t budgetOvershootAllowanceBytes = 0;
    bool isExperimental = false;
    std::int64_t expertSlabSlotsPerProjection = 0;
    std::int64_t expertSpareEntryBuffers = 0;

    bool operator==(const PolicyFigures&) const = default;
};

// What a policy is made from: its figures, the slab slot candidates, and the measured transients
// (absent: the declared ones).
struct PolicyFields : PolicyFigures {
    std::vector<std::int64_t> expertSlabSlotCandidates;
    std::optional<std::uint64_t> measuredTransientBytes;
    std::optional<std::uint64_t> measuredPinnedTransientBytes;
};

struct Policy : PolicyFigures {
    // The base count first, then the distinct candidates above it, ascending.
    std::vector<std::int64_t> expertSlabSlotLadder;
    std::uint64_t measuredTransientBytes = 0;
    std::uint64_t measuredPinnedTransientBytes = 0;

    // Checks the invariants of a policy; a policy that breaks one is a programming error and stops
    // the process.
    explicit Policy(const PolicyFields& fields);

    static const Policy& macOS();
    static const Policy& iOS();

    bool operator==(const Policy&) const = default;
};

// "macOS" without a stated process limit, else "iOS".
const Policy& policy(bool hasNoProcessLimit);
// The policy of this device (the stated limit is read once per process).
const Policy& currentPolicy();
// The ceiling a stated budget may reach on this device.
std::uint64_t deviceCeilingBytes();

// Bytes each further context position costs beyond the floor workload.
inline constexpr std::uint64_t contextBytesPerToken = 4'638;
// The cap on the context any budget allows (2^20 positions).
inline constexpr std::int64_t maximumContextTokenCount = 1'048'576;
// Stored chat budgets the application replaces by the current policy's minimum.
const std::set<std::uint64_t>& retiredDefaultBudgets();

// The longest context a budget allows under a policy: the floor workload's positions plus one per
// contextBytesPerToken above the policy's minimum, capped at maximumContextTokenCount.
std::int64_t maximumContextTokens(std::uint64_t budgetBytes, const Policy& policy);

// The dense read-ahead a tier grants: all of `requestedBytes` when it fits in the slack between
// the tier's declared and measured transient bytes, else nothing.
std::uint64_t grantedDenseReadAheadBytes(std::uint64_t requestedBytes, const Policy& policy, bool pinned);

}  // namespace corvane::DeepSeekV41ProductMemoryBudget
