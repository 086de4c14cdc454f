/*
 * Turns a device class's memory policy into two answers: the bytes to hold back for a prompt and
 * reply, and the longest reply a budget can take. Policies pass through make, which rejects
 * inconsistent figures, and the shared ones are built on first use and kept. workingReserve goes
 * forward from token counts to bytes, while affordableNewTokens goes backward from bytes to tokens
 * through allowance. Both must use the same position rule and the same choice of reserve, so a
 * change to one has to be mirrored in the other.
 */
#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runners/StatedDeviceCeiling.hpp"

namespace corvane::K3ProductMemoryBudget {

namespace {

[[noreturn]] void refuse(const char* sentence) { throw TinyK3Error::configuration(sentence); }

// Broken policy figures end in std::logic_error, a programming error, while refuse reports figures
// a caller supplied as a configuration error.
void require(bool holds, const char* rule) {
    if (!holds) throw std::logic_error(std::string("K3 product memory policy: ") + rule);
}

// Shared by both policies: the desktop reserve for every reply, and the limited device's reserve
// once a reply passes its coverage.
constexpr std::uint64_t desktopReserveBytes = 2'100'000'000;

// The allowance for one reserve and one cap: how many new tokens fit once the fixed bytes are
// held, by inverting max(P + n - 1, 128) cached positions.
std::int64_t allowance(std::uint64_t budgetBytes, std::int64_t promptTokens, const K3GenerationStateMemory& state,
                       std::uint64_t floorBytes, std::uint64_t reserveBytes, std::int64_t cap, std::uint64_t staging) {
    // An overflow in an inner sum carries through to the outer one, so a single test afterwards
    // covers all three additions.
    const auto fixed = checkedAdd(checkedAdd(checkedAdd(floorBytes, reserveBytes), state.kdaBytes), staging);
    if (!fixed) refuse("the K3 fixed floor exceeds UInt64.max");
    // Leaving here also keeps the unsigned subtraction below from wrapping when the fixed bytes
    // exceed the budget.
    if (budgetBytes <= *fixed) return 0;
    // The division rounds down, so a partly paid position does not count. The caller has already
    // refused a zero divisor.
    const std::uint64_t positions = (budgetBytes - *fixed) / state.mlaBytesPerCachedPosition;
    // Even a one-token reply is planned with 128 positions, so affording 127 means that nothing
    // fits.
    if (positions < static_cast<std::uint64_t>(smallestCachedPositionCount)) return 0;
    const auto prompt = static_cast<std::uint64_t>(promptTokens);
    if (positions < prompt) return 0;
    // positions - P + 1 cannot wrap: P is at least 1.
    std::uint64_t tokens = std::min(positions - prompt + 1, static_cast<std::uint64_t>(cap));
    // The model's own position limit applies on top of the budget. With a limit of 150 and a
    // prompt of 100, at most 51 tokens remain, since 100 + 51 - 1 = 150.
    if (state.maximumPositionCount) {
        const std::int64_t limit = *state.maximumPositionCount;
        if (limit < promptTokens) return 0;
        tokens = std::min(tokens, static_cast<std::uint64_t>(limit - promptTokens) + 1);
    }
    // The cast cannot overflow, because tokens was capped by a positive std::int64_t.
    return static_cast<std::int64_t>(tokens);
}

}  // namespace

Policy Policy::make(std::uint64_t minimumBudgetBytes, std::uint64_t runtimeAndAllocatorReserveBytes,
                    std::optional<std::int64_t> runtimeReserveCoversNewTokens,
                    std::optional<std::uint64_t> longerReplyReserveBytes, std::int64_t maximumNewTokens,
                    std::optional<std::int64_t> defaultNewTokens, bool isExperimental,
                    CodedStagingBudget codingStaging) {
    // The fields are filled before the checks so that the rules test the resolved values: an
    // absent default has already become the maximum, and an absent longer-reply reserve the
    // runtime reserve.
    Policy policy;
    policy.minimumBudgetBytes = minimumBudgetBytes;
    policy.runtimeAndAllocatorReserveBytes = runtimeAndAllocatorReserveBytes;
    policy.runtimeReserveCoversNewTokens = runtimeReserveCoversNewTokens;
    policy.longerReplyReserveBytes = longerReplyReserveBytes.value_or(runtimeAndAllocatorReserveBytes);
    policy.maximumNewTokens = maximumNewTokens;
    policy.defaultNewTokens = defaultNewTokens.value_or(maximumNewTokens);
    policy.isExperimental = isExperimental;
    policy.codingStaging = codingStaging;
    require(minimumBudgetBytes > 0, "the minimum budget must be positive");
    require(maximumNewTokens > 0, "maximumNewTokens must be positive");
    require(!runtimeReserveCoversNewTokens || *runtimeReserveCoversNewTokens > 0,
            "the runtime reserve's coverage must be absent or positive");
    require(policy.defaultNewTokens >= 1 && policy.defaultNewTokens <= maximumNewTokens,
            "defaultNewTokens must lie in 1 ... maximumNewTokens");
    require(policy.longerReplyReserveBytes >= runtimeAndAllocatorReserveBytes,
            "the longer-reply reserve must not be below the runtime reserve");
    // Must come before the next check, which dereferences the same optional.
    require(codingStaging.statedBytes().has_value(), "the coding staging bytes must fit in 64 bits");
    require(checkedAdd(checkedAdd(runtimeAndAllocatorReserveBytes, fixedWorkingAllowanceBytes),
                       *codingStaging.statedBytes())
                .has_value(),
            "the floor's working reserve must fit in 64 bits");
    return policy;
}

Policy Policy::macOS(std::int64_t performanceCores) {
    return make(8'000'000'000, desktopReserveBytes, std::nullopt, desktopReserveBytes, tokenCeiling, 64, false,
                CodedStagingBudget::standard(performanceCores));
}

Policy Policy::iOS(std::int64_t performanceCores) {
    // The coverage of 2 makes the reserve jump: a 2-token reply holds back 500,000,000 bytes, a
    // 3-token reply 2,100,000,000.
    return make(5'800'000'000, 500'000'000, 2, desktopReserveBytes, tokenCeiling, 2, true,
                CodedStagingBudget::compact(performanceCores));
}

const Policy& Policy::macOS() {
    // The core count is read only on the first call, and initialisation of the local static is
    // thread-safe. Callers may keep the reference for the life of the process.
    static const Policy policy = macOS(CodedStagingBudget::performanceCores());
    return policy;
}

const Policy& Policy::iOS() {
    static const Policy policy = iOS(CodedStagingBudget::performanceCores());
    return policy;
}

std::uint64_t Policy::reserveBytes(std::int64_t newTokens) const {
    if (!runtimeReserveCoversNewTokens || *runtimeReserveCoversNewTokens >= newTokens) {
        return runtimeAndAllocatorReserveBytes;
    }
    return longerReplyReserveBytes;
}

std::uint64_t Policy::codingStagingBytes() const {
    const auto bytes = codingStaging.statedBytes();
    // Checked again although make has done so, because the fields are public and a policy can be
    // changed or built without make.
    require(bytes.has_value(), "the coding staging bytes must fit in 64 bits");
    return *bytes;
}

std::uint64_t Policy::floorWorkingReserveBytes(bool coded) const {
    // Takes the runtime reserve whatever the reply length. An uncoded desktop floor is
    // 2,100,000,000 + 481,886,208 = 2,581,886,208 bytes.
    const auto bytes = checkedAdd(checkedAdd(runtimeAndAllocatorReserveBytes, fixedWorkingAllowanceBytes),
                                  coded ? codingStagingBytes() : std::uint64_t{0});
    require(bytes.has_value(), "the floor's working reserve must fit in 64 bits");
    return *bytes;
}

const Policy& policy(bool statedDeviceCeilingAbsent) {
    return statedDeviceCeilingAbsent ? Policy::macOS() : Policy::iOS();
}

const Policy& currentPolicy() { return policy(StatedDeviceCeiling::hasNoProcessLimit()); }

Policy currentPolicy(const std::optional<std::uint64_t>& statedDeviceCeiling, std::int64_t performanceCores) {
    return StatedDeviceCeiling::hasNoProcessLimit(statedDeviceCeiling) ? Policy::macOS(performanceCores)
                                                                       : Policy::iOS(performanceCores);
}

std::uint64_t minimumBudgetBytes() { return currentPolicy().minimumBudgetBytes; }
std::int64_t maximumNewTokens() { return currentPolicy().maximumNewTokens; }
std::int64_t defaultNewTokens() { return currentPolicy().defaultNewTokens; }

std::int64_t cachedPositionCount(std::int64_t promptTokens, std::int64_t maximumNewTokens) {
    if (promptTokens < 1) refuse("a product prompt has no token ids");
    if (maximumNewTokens < 1) refuse("maximumNewTokens is not positive");
    // The subtraction is within range because the reply was checked to be at least 1. A prompt of
    // 100 with a reply of 20 projects 119 positions and is raised to 128; with a reply of 50 it
    // gives 149.
    const auto projected = checkedAdd(promptTokens, maximumNewTokens - 1);
    if (!projected) refuse("the projected cached position count overflows Int");
    return std::max(*projected, smallestCachedPositionCount);
}

std::uint64_t workingReserve(const K3GenerationStateMemory& generationState, std::int64_t promptTokens,
                             std::int64_t maximumNewTokens, const Policy& policy, bool coded) {
    // Runs first so that empty prompts and non-positive replies are refused before any bytes are
    // computed.
    const std::int64_t positions = cachedPositionCount(promptTokens, maximumNewTokens);
    const std::uint64_t state = generationState.totalBytes(positions);
    const auto total = checkedAdd(checkedAdd(policy.reserveBytes(maximumNewTokens), state),
                                  coded ? policy.codingStagingBytes() : std::uint64_t{0});
    if (!total) refuse("the product working reserve exceeds UInt64.max");
    return *total;
}

std::int64_t affordableNewTokens(std::uint64_t budgetBytes, std::int64_t promptTokens,
                                 const K3GenerationStateMemory& generationState, std::uint64_t floorBytes,
                                 const Policy& policy, bool coded) {
    if (promptTokens < 1) refuse("a product prompt has no token ids");
    // Guards the division in allowance.
    if (generationState.mlaBytesPerCachedPosition == 0) refuse("the MLA cache has no bytes per position");
    const std::uint64_t staging = coded ? policy.codingStagingBytes() : 0;
    const auto fits = [&](std::uint64_t reserve, std::int64_t cap) {
        return allowance(budgetBytes, promptTokens, generationState, floorBytes, reserve, cap, staging);
    };
    const auto coverage = policy.runtimeReserveCoversNewTokens;
    // When one reserve covers every permitted reply there is no jump to handle, and a single
    // inversion is exact.
    if (!coverage || *coverage >= policy.maximumNewTokens) {
        return fits(policy.runtimeAndAllocatorReserveBytes, policy.maximumNewTokens);
    }
    // A reply longer than the coverage needs the longer reserve; a shorter one only the smaller.
    const std::int64_t longer = fits(policy.longerReplyReserveBytes, policy.maximumNewTokens);
    // A result within the coverage is discarded, as such a reply needs only the smaller reserve.
    // With a coverage of 2 and a longer result of 0, the smaller reserve is tried, capped at 2:
    // even if it had room for 500 tokens, a third would bring back the longer reserve.
    if (longer > *coverage) return longer;
    return fits(policy.runtimeAndAllocatorReserveBytes, *coverage);
}

}  // namespace corvane::K3ProductMemoryBudget
