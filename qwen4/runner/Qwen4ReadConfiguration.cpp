/*
 * Turns a memory plan into read pipeline settings, taking the arena size and read-ahead from the
 * plan and the depth and cache route from the caller.
 */
#include "qwen4/runner/Qwen4ReadConfiguration.hpp"

#include <algorithm>
#include <limits>

#include "qwen4/containers/Qwen4ReadArena.hpp"

namespace corvane {

ReadPipelineConfiguration qwen4ReadConfiguration(const Qwen4MemoryPlan& plan, std::int64_t queueDepth, bool uncached) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The minimum is taken while unsigned, so 2^63 bytes becomes 2^63 - 1 instead of a negative
    // count.
    return ReadPipelineConfiguration::overArena(
        static_cast<std::int64_t>(std::min(plan.readArenaBytes, largest)), plan.readArenaReadAheadBytes,
        static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes), queueDepth, uncached);
}

}  // namespace corvane
