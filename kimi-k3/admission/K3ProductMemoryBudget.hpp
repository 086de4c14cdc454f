// The memory rules of a K3 flagship run in the product, per device class: the smallest budget a
// run may state, the reply-length limits, the reserves held back beside the streamed weights
// (runtime and allocators, a larger one for long replies, the generation state, and a coded
// container's staging buffers and decode workers), and the two figures the application needs
// before it offers a turn: the working reserve of a prompt and reply, and the longest reply that
// still fits a budget. Pure arithmetic on built-in values and caller figures; reads no file.
#pragma once

#include <cstdint>
#include <optional>

#include "kimi-k3/forward/K3GenerationStateMemory.hpp"
#include "weight-coding/decode/CodedStagingBudget.hpp"

namespace corvane::K3ProductMemoryBudget {

// Both built-in policies' maximumNewTokens.
inline constexpr std::int64_t tokenCeiling = 1'048'576;
// The cache is never planned for fewer positions than this.
inline constexpr std::int64_t smallestCachedPositionCount = 128;
// What the floor's working reserve adds to the runtime and allocator reserve.
inline constexpr std::uint64_t fixedWorkingAllowanceBytes = 481'886'208;

struct Policy {
    std::uint64_t minimumBudgetBytes = 0;
    std::uint64_t runtimeAndAllocatorReserveBytes = 0;
    // The longest reply the runtime and allocator reserve covers; absent: every reply.
    std::optional<std::int64_t> runtimeReserveCoversNewTokens;
    // Replaces the runtime and allocator reserve for replies longer than that.
    std::uint64_t longerReplyReserveBytes = 0;
    std::int64_t maximumNewTokens = 0;
    std::int64_t defaultNewTokens = 0;
    bool isExperimental = false;
    CodedStagingBudget codingStaging;

    // A checked policy: minimum budget and maximum new tokens positive, a coverage absent or
    // positive, the default (the maximum when absent) in 1 ... maximum, the longer-reply reserve
    // (the runtime reserve when absent) not below the runtime reserve, and its staging and floor
    // sums within 64 bits. A violation is a programming error (std::logic_error).
    static Policy make(std::uint64_t minimumBudgetBytes, std::uint64_t runtimeAndAllocatorReserveBytes,
                       std::optional<std::int64_t> runtimeReserveCoversNewTokens,
                       std::optional<std::uint64_t> longerReplyReserveBytes, std::int64_t maximumNewTokens,
                       std::optional<std::int64_t> defaultNewTokens, bool isExperimental,
                       CodedStagingBudget codingStaging);

    // The desktop policy (every desktop, Linux included): 8,000,000,000-byte minimum, one
    // 2,100,000,000-byte reserve for every reply, 64 tokens by default, the standard staging.
    // The figure is made once, with this machine's performance cores; the second form takes them.
    static const Policy& macOS();
    static Policy macOS(std::int64_t performanceCores);
    // The limited-device policy (a device stating a per-process limit): experimental,
    // 5,800,000,000-byte minimum, a 500,000,000-byte reserve for replies of at most 2 tokens and
    // the desktop's 2,100,000,000 beyond, 2 tokens by default, 2 + 2 staging slots.
    static const Policy& iOS();
    static Policy iOS(std::int64_t performanceCores);

    // The runtime and allocator reserve when it covers `newTokens`, else the longer-reply reserve.
    std::uint64_t reserveBytes(std::int64_t newTokens) const;
    // Staging slots times their slot bytes plus decode workers times the per-worker bytes of the
    // linked libzstd's decoding context and scratch.
    std::uint64_t codingStagingBytes() const;
    // Runtime and allocator reserve + the fixed working allowance (+ the staging bytes when coded).
    std::uint64_t floorWorkingReserveBytes(bool coded) const;

    bool operator==(const Policy&) const = default;
};

// The desktop policy for true (the device states no per-process limit), else the other one.
const Policy& policy(bool statedDeviceCeilingAbsent);
// The policy of this device class: from the stated device ceiling, made once per process.
const Policy& currentPolicy();
// The same from a given ceiling and performance-core count.
Policy currentPolicy(const std::optional<std::uint64_t>& statedDeviceCeiling, std::int64_t performanceCores);

// The current policy's figures.
std::uint64_t minimumBudgetBytes();
std::int64_t maximumNewTokens();
std::int64_t defaultNewTokens();

// The budget computations. Each refusal is TinyK3Error configuration with its sentence.

// max(P + N - 1, 128) for P prompt tokens and N new tokens.
std::int64_t cachedPositionCount(std::int64_t promptTokens, std::int64_t maximumNewTokens);

// The policy's reserve for N new tokens + the generation state at the cached position count (+ the
// coding staging bytes when coded).
std::uint64_t workingReserve(const K3GenerationStateMemory& generationState, std::int64_t promptTokens,
                             std::int64_t maximumNewTokens, const Policy& policy, bool coded);

// The longest reply whose working set (floorBytes + working reserve) fits budgetBytes; 0 when none
// does. floorBytes is what the caller holds beside the reserve: the widest resident layer and the
// expert pool of its working-set floor.
std::int64_t affordableNewTokens(std::uint64_t budgetBytes, std::int64_t promptTokens,
                                 const K3GenerationStateMemory& generationState, std::uint64_t floorBytes,
                                 const Policy& policy, bool coded);

}  // namespace corvane::K3ProductMemoryBudget
